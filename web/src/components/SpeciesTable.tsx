import type { Species } from "../api/types";
import { fixed } from "../util/format";

interface Props {
  owner: string;
  species: Species[];
}

// The species of one owning mod.
export function SpeciesTable({ owner, species }: Props) {
  return (
    <section class="species-group">
      <h2>{owner}</h2>
      <table class="data-table">
        <thead>
          <tr>
            <th>Species</th>
            <th>Growth Rate</th>
            <th>Carrying Cap</th>
            <th>Pop Range</th>
            <th>Entity Codes</th>
            <th>Prey</th>
          </tr>
        </thead>
        <tbody>
          {species.map((s) => (
            <tr key={s.species_id}>
              <td class="mono">{s.species_id}</td>
              <td>{fixed(s.growth_rate, 3)}</td>
              <td>{s.carrying_cap}</td>
              <td>
                {s.min_pop} – {s.max_pop}
              </td>
              <td class="mono small">{(s.vs_entity_codes ?? []).join(", ")}</td>
              <td>
                {s.is_predator && <span class="badge predator">predator</span>}
                {(s.prey_species ?? []).length > 0 && <span class="mono small"> {(s.prey_species ?? []).join(", ")}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
