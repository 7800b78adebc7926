import type { Route } from "../router";
import { Link } from "./Link";
import { ThemeToggle } from "./ThemeToggle";

interface Props {
  route: Route;
  onToggleSidebar: () => void;
  onLogout: () => void;
}

// The bar across the top: sidebar toggle, title, navigation and "Log out".
export function Header({ route, onToggleSidebar, onLogout }: Props) {
  return (
    <header class="header">
      <button class="icon-button" aria-label="Toggle sidebar" title="Toggle sidebar" onClick={onToggleSidebar}>
        ☰
      </button>
      <span class="title">Fernmarch</span>
      <nav class="nav">
        <Link to="/" active={route === "/"}>
          Map
        </Link>
        <Link to="/species" active={route === "/species"}>
          Species
        </Link>
        <Link to="/events" active={route === "/events"}>
          Events
        </Link>
      </nav>
      <ThemeToggle />
      <button class="logout" onClick={onLogout}>
        Log out
      </button>
    </header>
  );
}
