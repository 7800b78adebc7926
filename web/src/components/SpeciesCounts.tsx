import { speciesColor } from "../map/colors";
import { SidebarSection } from "./SidebarSection";

interface Props {
  counts: [string, number][];
  onSelect: (speciesId: string) => void;
}

// Live creatures per species; a click fits the map to that species.
export function SpeciesCounts({ counts, onSelect }: Props) {
  return (
    <SidebarSection title="Creatures">
      {counts.length === 0 && <div class="muted">No live creatures</div>}
      <ul class="click-list">
        {counts.map(([species, count]) => (
          <li key={species}>
            <button class="list-button species-count" onClick={() => onSelect(species)}>
              <span class="swatch" style={{ background: speciesColor(species) }} />
              <span class="mono grow">{species}</span>
              <span class="count">{count}</span>
            </button>
          </li>
        ))}
      </ul>
    </SidebarSection>
  );
}
