import { useState } from "preact/hooks";
import { speciesColor } from "../map/colors";
import type { LayerCounts } from "../map/MapController";
import type { SceneLayers } from "../map/scene";
import type { LayerKey } from "./MapPage";

interface Props {
  layers: SceneLayers;
  counts: LayerCounts;
  species: [string, number][];
  onToggleLayer: (layer: LayerKey) => void;
  onToggleSpecies: (speciesId: string) => void;
}

const ROWS: { layer: LayerKey; label: string; mark: string; color: string }[] = [
  { layer: "creatures", label: "Creatures", mark: "●", color: "#9fd3ff" },
  { layer: "traders", label: "Traders", mark: "◆", color: "#3fd1c2" },
  { layer: "homes", label: "Homes", mark: "▲", color: "#b48cff" },
  { layer: "habitat", label: "Habitat patches", mark: "■", color: "#5f9e7a" },
  { layer: "heatmap", label: "Heatmap", mark: "■", color: "#e07b3b" },
];

// The map's legend, which is also its layer panel: each layer and each
// live species with its count and a switch to show or hide it.
export function Legend({ layers, counts, species, onToggleLayer, onToggleSpecies }: Props) {
  const [open, setOpen] = useState(true);
  const hidden = layers.hiddenSpecies;
  return (
    <div class={open ? "legend" : "legend closed"} data-testid="legend">
      <button class="legend-title" aria-expanded={open} onClick={() => setOpen(!open)}>
        Legend {open ? "▾" : "▸"}
      </button>
      {open && (
        <>
          <ul>
            {ROWS.map(({ layer, label, mark, color }) => (
              <li key={layer}>
                <label class={layers[layer] ? "" : "off"}>
                  <input type="checkbox" checked={layers[layer]} onChange={() => onToggleLayer(layer)} />
                  <span class="legend-mark" style={{ color }}>
                    {mark}
                  </span>
                  <span class="grow">{label}</span>
                  <span class="count" data-testid={`legend-count-${layer}`}>
                    {counts[layer]}
                  </span>
                </label>
              </li>
            ))}
            <li class="static">
              <span class="legend-mark" style={{ color: "#e0a93b" }}>
                ■
              </span>
              <span class="grow">Villages</span>
              <span class="count" data-testid="legend-count-villages">
                {counts.villages}
              </span>
            </li>
            <li class="static">
              <span class="legend-mark" style={{ color: "#ffffff" }}>
                ◆
              </span>
              <span class="grow">Players</span>
              <span class="count" data-testid="legend-count-players">
                {counts.players}
              </span>
            </li>
          </ul>
          {species.length > 0 && <div class="legend-subtitle">Species</div>}
          <ul>
            {species.map(([id, count]) => (
              <li key={id}>
                <label class={hidden?.has(id) || !layers.creatures ? "off" : ""}>
                  <input type="checkbox" checked={!hidden?.has(id)} onChange={() => onToggleSpecies(id)} />
                  <span class="swatch" style={{ background: speciesColor(id) }} />
                  <span class="grow mono">{id}</span>
                  <span class="count" data-testid={`legend-species-${id}`}>
                    {count}
                  </span>
                </label>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
