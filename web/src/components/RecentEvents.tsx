import type { EventRecord } from "../api/types";
import { fixed } from "../util/format";
import { EventBadge } from "./EventBadge";
import { SidebarSection } from "./SidebarSection";

interface Props {
  events: EventRecord[];
}

// The 20 most recent events, newest first.
export function RecentEvents({ events }: Props) {
  return (
    <SidebarSection title="Recent Events">
      {events.length === 0 && <div class="muted">No events yet</div>}
      <ul class="event-list">
        {events.slice(0, 20).map((event, index) => (
          <li key={index}>
            <EventBadge type={event.type} />
            <span class="mono small grow">{event.species_id ?? ""}</span>
            <span class="muted small">{fixed(event.world_time, 1)}</span>
          </li>
        ))}
      </ul>
    </SidebarSection>
  );
}
