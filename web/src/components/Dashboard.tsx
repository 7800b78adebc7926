import { useState } from "preact/hooks";
import { useLiveFeed, useStatus } from "../api/client";
import { useRoute } from "../router";
import { EventsPage } from "./EventsPage";
import { Footer } from "./Footer";
import { Header } from "./Header";
import { MapPage } from "./MapPage";
import { ServerSection } from "./ServerSection";
import { SpeciesPage } from "./SpeciesPage";

interface Props {
  onLogout: () => void;
}

// The frame around every route: header, sidebar with the "Server" section
// and the page's own sections, the page, and the footer. The status poll and
// the live feed run here so that they survive route changes.
export function Dashboard({ onLogout }: Props) {
  const route = useRoute();
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const status = useStatus().data;
  const feed = useLiveFeed();
  const server = <ServerSection status={status} connected={feed.connected} />;

  return (
    <div class="app">
      <Header route={route} onToggleSidebar={() => setSidebarOpen((open) => !open)} onLogout={onLogout} />
      <div class="body">
        {route === "/" && <MapPage sidebarOpen={sidebarOpen} server={server} status={status} snapshot={feed.snapshot} />}
        {route === "/species" && <SpeciesPage sidebarOpen={sidebarOpen} server={server} />}
        {route === "/events" && <EventsPage sidebarOpen={sidebarOpen} server={server} />}
      </div>
      <Footer />
    </div>
  );
}
