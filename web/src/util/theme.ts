// The colour theme: dark by default, light on request, remembered in the
// browser's local storage and set as data-theme on the page's root element.

import { useEffect, useState } from "preact/hooks";

export type Theme = "dark" | "light";

const STORAGE_KEY = "fernmarch-theme";

export function storedTheme(): Theme {
  try {
    return window.localStorage.getItem(STORAGE_KEY) === "light" ? "light" : "dark";
  } catch {
    return "dark";
  }
}

function apply(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
}

const listeners = new Set<(theme: Theme) => void>();

export function setTheme(theme: Theme): void {
  try {
    window.localStorage.setItem(STORAGE_KEY, theme);
  } catch {
    // Not remembered; still applied.
  }
  apply(theme);
  listeners.forEach((listener) => listener(theme));
}

// The current theme, following later changes.
export function useTheme(): Theme {
  const [theme, set] = useState<Theme>(storedTheme());
  useEffect(() => {
    apply(theme);
    listeners.add(set);
    return () => void listeners.delete(set);
  }, []);
  return theme;
}
