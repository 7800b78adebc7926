import type { ComponentChildren } from "preact";

interface Props {
  title: string;
  children: ComponentChildren;
}

export function SidebarSection({ title, children }: Props) {
  return (
    <section class="sidebar-section">
      <h2>{title}</h2>
      {children}
    </section>
  );
}
