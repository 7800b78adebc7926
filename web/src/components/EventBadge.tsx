import { hashString } from "../map/colors";

const KNOWN: Record<string, string> = {
  death: "#d9534f",
  "spawn-confirmed": "#4caf50",
  breed: "#e91e63",
  "spawn-test": "#03a9f4",
  damage: "#ff9800",
  tame: "#9c27b0",
  migration: "#009688",
};

interface Props {
  type: string;
}

// An event type as a coloured badge.
export function EventBadge({ type }: Props) {
  const color = KNOWN[type] ?? `hsl(${hashString(type) % 360}, 40%, 45%)`;
  return (
    <span class="badge" style={{ background: color }}>
      {type}
    </span>
  );
}
