import type { ComponentChildren } from "preact";

interface Props {
  label: string;
  children: ComponentChildren;
}

// One "label: value" line of a sidebar section.
export function StatRow({ label, children }: Props) {
  return (
    <div class="stat-row">
      <span class="stat-label">{label}</span>
      <span class="stat-value">{children}</span>
    </div>
  );
}
