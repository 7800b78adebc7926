import type { VNode } from "preact";
import { useState } from "preact/hooks";
import { useEventLog } from "../api/client";
import type { EventRecord } from "../api/types";
import { fixed } from "../util/format";
import { ErrorNotice } from "./ErrorNotice";
import { EventBadge } from "./EventBadge";
import { Sidebar } from "./Sidebar";
import { SidebarSection } from "./SidebarSection";
import { StatRow } from "./StatRow";

export const EVENT_TYPES = ["all", "death", "spawn-confirmed", "breed", "spawn-test", "damage", "tame", "migration"];
export const EVENT_SIZES = [50, 100, 200];

interface Props {
  sidebarOpen: boolean;
  server: VNode;
}

// Events per type, in the order of first appearance.
export function countByType(events: EventRecord[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const event of events) counts.set(event.type, (counts.get(event.type) ?? 0) + 1);
  return [...counts.entries()];
}

// "Event Log": the recent events, filtered by type.
export function EventsPage({ sidebarOpen, server }: Props) {
  const [type, setType] = useState("all");
  const [size, setSize] = useState(50);
  const { data, error } = useEventLog(size);
  const events = data ?? [];
  const shown = type === "all" ? events : events.filter((event) => event.type === type);

  return (
    <>
      <Sidebar open={sidebarOpen}>
        {server}
        <SidebarSection title="Event Summary">
          <StatRow label="Total events">{data ? events.length : "--"}</StatRow>
          {countByType(events).map(([t, count]) => (
            <StatRow key={t} label={t}>
              {count}
            </StatRow>
          ))}
        </SidebarSection>
      </Sidebar>
      <main class="page">
        <h1>Event Log</h1>
        <div class="controls">
          <label>
            Type:{" "}
            <select value={type} onChange={(e) => setType((e.currentTarget as HTMLSelectElement).value)}>
              {EVENT_TYPES.map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          <label>
            Show:{" "}
            <select value={String(size)} onChange={(e) => setSize(Number((e.currentTarget as HTMLSelectElement).value))}>
              {EVENT_SIZES.map((n) => (
                <option key={n} value={String(n)}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        </div>
        <ErrorNotice error={error} />
        <table class="data-table events">
          <thead>
            <tr>
              <th>Time</th>
              <th>Type</th>
              <th>Species</th>
              <th>UUID</th>
              <th>Details</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((event, index) => (
              <tr key={`${index}-${event.world_time}-${event.uuid ?? ""}`}>
                <td>{fixed(event.world_time, 1)}</td>
                <td>
                  <EventBadge type={event.type} />
                </td>
                <td class="mono">{event.species_id ?? ""}</td>
                <td class="mono" title={event.uuid}>
                  {(event.uuid ?? "").slice(0, 12)}
                </td>
                <td class="mono small details">{event.data ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {data && shown.length === 0 && <p class="empty">No events.</p>}
      </main>
    </>
  );
}
