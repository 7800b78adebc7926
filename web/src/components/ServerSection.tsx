import type { Status } from "../api/types";
import { formatWorldTime } from "../util/format";
import { SidebarSection } from "./SidebarSection";
import { StatRow } from "./StatRow";

interface Props {
  status: Status | undefined;
  connected: boolean;
}

// The sidebar's "Server" section, on every route.
export function ServerSection({ status, connected }: Props) {
  const count = (value: number | undefined) => (value === undefined ? "--" : value.toLocaleString("en-US"));
  return (
    <SidebarSection title="Server">
      <StatRow label="Status">
        <span class={connected ? "status-dot connected" : "status-dot disconnected"} />
        <span data-testid="connection">{connected ? "Connected" : "Disconnected"}</span>
      </StatRow>
      <StatRow label="World time">
        <span data-testid="world-time">{formatWorldTime(status)}</span>
      </StatRow>
      <StatRow label="Entities">{count(status?.entity_count)}</StatRow>
      <StatRow label="Regions">{count(status?.region_count)}</StatRow>
      <StatRow label="Patches">{count(status?.patch_count)}</StatRow>
      <StatRow label="Settlements">{count(status?.settlement_count)}</StatRow>
      <StatRow label="Chunks">{count(status?.chunk_count)}</StatRow>
      <StatRow label="Players">{count(status?.player_count)}</StatRow>
    </SidebarSection>
  );
}
