import { useEffect, useRef, useState } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { useHistory } from "../api/client";
import type { Patch } from "../api/types";
import { speciesColor } from "../map/colors";
import { SidebarSection } from "./SidebarSection";

interface Props {
  patches: Patch[];
}

const WORLD = "";
const WIDTH = 260;
const HEIGHT = 140;

// The recent population of a chosen species, as the world total or in a
// chosen patch, drawn with uPlot from the server's history.
export function PopulationChart({ patches }: Props) {
  const speciesList = [...new Set(patches.flatMap((p) => Object.keys(p.populations ?? {})))].sort();
  const [chosenSpecies, setSpecies] = useState<string | null>(null);
  const [patch, setPatch] = useState<string>(WORLD);
  const species = chosenSpecies ?? speciesList[0] ?? null;
  const history = useHistory(species, patch === WORLD ? null : patch).data;
  const matches = history && history.species === species && (history.patch ?? WORLD) === patch;
  const times = matches ? history.times : [];
  const populations = matches ? history.populations : [];

  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  useEffect(() => {
    if (!host.current || species === null) return undefined;
    const chart = new uPlot(
      {
        width: WIDTH,
        height: HEIGHT,
        legend: { show: false },
        scales: { x: { time: true } },
        axes: [{ stroke: "#8a93a6", size: 28 }, { stroke: "#8a93a6", size: 52 }],
        series: [{}, { label: species, stroke: speciesColor(species), width: 2 }],
      },
      [[], []],
      host.current,
    );
    plot.current = chart;
    return () => {
      chart.destroy();
      plot.current = null;
    };
  }, [species]);
  useEffect(() => plot.current?.setData([times, populations]), [plot.current, times, populations]);

  const latest = populations.length > 0 ? populations[populations.length - 1] : undefined;
  return (
    <SidebarSection title="Population history">
      {species === null ? (
        <div class="muted">No populations yet</div>
      ) : (
        <div class="history" data-testid="history">
          <label>
            Species{" "}
            <select data-testid="history-species" value={species} onChange={(e) => setSpecies(e.currentTarget.value)}>
              {speciesList.map((id) => (
                <option key={id} value={id}>
                  {id}
                </option>
              ))}
            </select>
          </label>
          <label>
            Patch{" "}
            <select data-testid="history-patch" value={patch} onChange={(e) => setPatch(e.currentTarget.value)}>
              <option value={WORLD}>World total</option>
              {patches.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.id} ({p.habitat_type})
                </option>
              ))}
            </select>
          </label>
          <div ref={host} class="history-chart" data-testid="history-chart" />
          <div class="muted" data-testid="history-summary">
            {populations.length} samples
            {latest !== undefined && `, now ${latest.toFixed(1)}`}
          </div>
        </div>
      )}
    </SidebarSection>
  );
}
