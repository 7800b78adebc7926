import type { VNode } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useChunks, useEventLog, useHomes, usePatches, usePlayers, useRegions, useSettlements } from "../api/client";
import type { LiveSnapshot } from "../api/liveSnapshot";
import type { Status } from "../api/types";
import { MapController, type LayerCounts } from "../map/MapController";
import type { SceneLayers } from "../map/scene";
import { formatUrlView, parseUrlView, type FollowTarget } from "../map/urlState";
import { LayerToolbar } from "./LayerToolbar";
import { Legend } from "./Legend";
import { SearchPalette } from "./SearchPalette";
import { useTheme } from "../util/theme";
import type { SearchResult } from "../map/search";
import { MapCanvas } from "./MapCanvas";
import { PlayerList } from "./PlayerList";
import { PopulationChart } from "./PopulationChart";
import { RecentEvents } from "./RecentEvents";
import { Sidebar } from "./Sidebar";
import { SpeciesCounts } from "./SpeciesCounts";

interface Props {
  sidebarOpen: boolean;
  server: VNode;
  status: Status | undefined;
  snapshot: LiveSnapshot | null;
}

export type LayerKey = Exclude<keyof SceneLayers, "hiddenSpecies">;

// The keyboard shortcut of each toolbar button.
export const SHORTCUTS: Record<string, "home" | "fit" | LayerKey> = {
  h: "home",
  f: "fit",
  e: "creatures",
  t: "traders",
  g: "homes",
  p: "habitat",
  d: "heatmap",
};

function typingInto(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element || !element.tagName) return false;
  return element.isContentEditable || ["INPUT", "SELECT", "TEXTAREA"].includes(element.tagName);
}

// The live world map with its layer toolbar; the sidebar adds the players,
// the live creatures per species and the 20 most recent events.
export function MapPage({ sidebarOpen, server, status, snapshot }: Props) {
  const controller = useMemo(() => new MapController(parseUrlView(window.location.search)), []);
  const [layers, setLayers] = useState<SceneLayers>(controller.layers);
  const [counts, setCounts] = useState<[string, number][]>([]);
  const [layerCounts, setLayerCounts] = useState<LayerCounts>(controller.layerCounts());
  const [searching, setSearching] = useState(false);
  const searchingRef = useRef(false);
  searchingRef.current = searching;
  const [following, setFollowing] = useState<FollowTarget | null>(controller.following);

  // The view is kept in the page address (replacing, not adding, history
  // entries), at most four times a second.
  useEffect(() => {
    let timer = 0;
    const write = () => {
      timer = 0;
      if (!controller.ready || window.location.pathname !== "/") return;
      const view = controller.view;
      const search = formatUrlView({
        x: view.centerX - controller.spawnX,
        z: view.centerZ - controller.spawnZ,
        zoom: view.zoom,
        layers: controller.layers,
        follow: controller.following ?? undefined,
      });
      if (window.location.search !== "?" + search) window.history.replaceState(null, "", "/?" + search);
    };
    const stop = controller.onViewChange(() => {
      setFollowing(controller.following);
      if (!timer) timer = window.setTimeout(write, 250);
    });
    return () => {
      stop();
      if (timer) window.clearTimeout(timer);
    };
  }, [controller]);

  useRegions(); // Polled with the map's other data; regions are counted in the sidebar.
  const chunks = useChunks().data;
  const players = usePlayers().data;
  const patches = usePatches().data;
  const villages = useSettlements().data;
  const homes = useHomes().data;
  const events = useEventLog(20).data;

  useEffect(() => {
    if (status) controller.setSpawn(status.spawn_x, status.spawn_z);
  }, [controller, status?.spawn_x, status?.spawn_z]);
  useEffect(() => {
    if (snapshot) {
      controller.setEntities(snapshot);
      setCounts(controller.speciesCounts());
    }
  }, [controller, snapshot]);
  useEffect(() => void (chunks && controller.setChunks(chunks)), [controller, chunks]);
  useEffect(() => void (players && controller.setPlayers(players)), [controller, players]);
  useEffect(() => void (patches && controller.setPatches(patches)), [controller, patches]);
  useEffect(() => void (villages && controller.setVillages(villages)), [controller, villages]);
  useEffect(() => void (homes && controller.setHomes(homes)), [controller, homes]);
  useEffect(() => setLayerCounts(controller.layerCounts()), [controller, snapshot, players, patches, villages, homes]);
  const theme = useTheme();
  useEffect(() => controller.setTheme(theme), [controller, theme]);
  useEffect(() => {
    controller.setLayers(layers);
    controller.viewChanged();
  }, [controller, layers]);

  const act = (action: "home" | "fit" | LayerKey) => {
    if (action === "home") controller.home();
    else if (action === "fit") controller.fit();
    else setLayers((previous) => ({ ...previous, [action]: !previous[action] }));
  };

  const choose = (result: SearchResult) => {
    setSearching(false);
    switch (result.kind) {
      case "coordinates":
        controller.centerOn(controller.spawnX + result.x, controller.spawnZ + result.z);
        break;
      case "player":
        controller.centerOn(result.player.x, result.player.z);
        break;
      case "species":
        controller.fit(result.speciesId);
        break;
      case "village":
        controller.centerOn(result.village.center_x, result.village.center_z);
        break;
      case "patch": {
        const shape = controller.scene.patches.shapes.find((s) => s.patch.id === result.patch.id);
        if (shape) controller.fitBounds(shape.bounds);
        break;
      }
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // While the search palette is open, keys are its own.
      if (searchingRef.current) return;
      const palette = (event.key === "k" || event.key === "K") && (event.ctrlKey || event.metaKey);
      if (palette || (event.key === "/" && !typingInto(event.target))) {
        event.preventDefault();
        setSearching(true);
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey || typingInto(event.target)) return;
      const action = SHORTCUTS[event.key.toLowerCase()];
      if (!action) return;
      event.preventDefault();
      act(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller]);

  return (
    <>
      <Sidebar open={sidebarOpen}>
        {server}
        <PlayerList players={players ?? []} onSelect={(p) => controller.centerOn(p.x, p.z)} />
        <SpeciesCounts counts={counts} onSelect={(species) => controller.fit(species)} />
        <PopulationChart patches={patches ?? []} />
        <RecentEvents events={events ?? []} />
      </Sidebar>
      <main class="map-page">
        <LayerToolbar
          layers={layers}
          onAction={act}
          following={following}
          onStopFollowing={() => controller.setFollow(null)}
          onSearch={() => setSearching(true)}
        />
        <MapCanvas controller={controller}>
          <Legend
            layers={layers}
            counts={layerCounts}
            species={counts}
            onToggleLayer={(layer) => act(layer)}
            onToggleSpecies={(id) =>
              setLayers((previous) => {
                const hidden = new Set(previous.hiddenSpecies ?? []);
                if (hidden.has(id)) hidden.delete(id);
                else hidden.add(id);
                return { ...previous, hiddenSpecies: hidden };
              })
            }
          />
        </MapCanvas>
        {searching && (
          <SearchPalette
            data={{
              players: players ?? [],
              species: [...new Set([...counts.map(([id]) => id), ...Object.keys(speciesInPatches(patches ?? []))])],
              patches: patches ?? [],
              villages: villages ?? [],
            }}
            onChoose={choose}
            onClose={() => setSearching(false)}
          />
        )}
      </main>
    </>
  );
}

// Every species that has a population in some patch.
function speciesInPatches(patches: { populations: Record<string, number> }[]): Record<string, true> {
  const found: Record<string, true> = {};
  for (const patch of patches) for (const id of Object.keys(patch.populations ?? {})) found[id] = true;
  return found;
}
