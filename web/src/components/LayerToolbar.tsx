import type { SceneLayers } from "../map/scene";
import type { FollowTarget } from "../map/urlState";
import { CopyButton } from "./CopyButton";
import type { LayerKey } from "./MapPage";

interface Props {
  layers: SceneLayers;
  onAction: (action: "home" | "fit" | LayerKey) => void;
  following: FollowTarget | null;
  onStopFollowing: () => void;
  onSearch: () => void;
}

const ACTIONS: { action: "home" | "fit"; label: string; key: string; title: string }[] = [
  { action: "home", label: "Home", key: "H", title: "Back to the spawn point" },
  { action: "fit", label: "Fit", key: "F", title: "Fit all live entities" },
];

const LAYERS: { layer: LayerKey; label: string; key: string }[] = [
  { layer: "creatures", label: "Creatures", key: "E" },
  { layer: "traders", label: "Traders", key: "T" },
  { layer: "homes", label: "Homes", key: "G" },
  { layer: "habitat", label: "Habitat", key: "P" },
  { layer: "heatmap", label: "Heatmap", key: "D" },
];

// The map's buttons: two view actions and the layer toggles, each with its
// keyboard shortcut.
export function LayerToolbar({ layers, onAction, following, onStopFollowing, onSearch }: Props) {
  return (
    <div class="layer-toolbar" role="toolbar" aria-label="Map layers">
      {ACTIONS.map(({ action, label, key, title }) => (
        <button key={action} class="tool" title={`${title} (${key})`} onClick={() => onAction(action)}>
          {label} <kbd>{key}</kbd>
        </button>
      ))}
      <span class="tool-separator" />
      {LAYERS.map(({ layer, label, key }) => (
        <button
          key={layer}
          class={layers[layer] ? "tool toggle on" : "tool toggle"}
          aria-pressed={layers[layer]}
          title={`${label} (${key})`}
          onClick={() => onAction(layer)}
        >
          {label} <kbd>{key}</kbd>
        </button>
      ))}
      <span class="tool-spacer" />
      {following && (
        <button class="tool following" title="Stop following" onClick={onStopFollowing}>
          Following {following.kind === "player" ? following.uid : following.uuid} ×
        </button>
      )}
      <button class="tool" title="Search (Ctrl+K or /)" onClick={onSearch}>
        Search <kbd>/</kbd>
      </button>
      <CopyButton class="tool" label="Copy link" text={() => window.location.href} />
    </div>
  );
}
