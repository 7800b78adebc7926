// The application's client-side routes, kept in the address bar through the
// History API.

import { useEffect, useState } from "preact/hooks";

export type Route = "/" | "/species" | "/events";

// The route for a location path; unknown paths show the map.
export function routeOf(path: string): Route {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  if (trimmed === "/species" || trimmed === "/events") return trimmed;
  return "/";
}

const listeners = new Set<() => void>();

export function navigate(route: Route): void {
  if (window.location.pathname !== route) window.history.pushState(null, "", route);
  listeners.forEach((listener) => listener());
}

// The current route, updated on navigate() and on the browser's back and
// forward buttons.
export function useRoute(): Route {
  const [route, setRoute] = useState<Route>(routeOf(window.location.pathname));
  useEffect(() => {
    const update = () => setRoute(routeOf(window.location.pathname));
    listeners.add(update);
    window.addEventListener("popstate", update);
    return () => {
      listeners.delete(update);
      window.removeEventListener("popstate", update);
    };
  }, []);
  return route;
}
