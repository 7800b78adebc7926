import type { ComponentChildren } from "preact";
import { navigate, type Route } from "../router";

interface Props {
  to: Route;
  active: boolean;
  children: ComponentChildren;
}

// A navigation link that changes the route without reloading the page.
export function Link({ to, active, children }: Props) {
  const onClick = (event: MouseEvent) => {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigate(to);
  };
  return (
    <a href={to} class={active ? "nav-link active" : "nav-link"} onClick={onClick}>
      {children}
    </a>
  );
}
