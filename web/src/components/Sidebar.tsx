import type { ComponentChildren } from "preact";

interface Props {
  open: boolean;
  children: ComponentChildren;
}

// The left column; its sections come from the frame and the current page.
export function Sidebar({ open, children }: Props) {
  return <aside class={open ? "sidebar" : "sidebar closed"}>{children}</aside>;
}
