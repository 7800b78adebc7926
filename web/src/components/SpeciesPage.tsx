import type { VNode } from "preact";
import { useSpecies } from "../api/client";
import type { Species } from "../api/types";
import { ErrorNotice } from "./ErrorNotice";
import { Sidebar } from "./Sidebar";
import { SidebarSection } from "./SidebarSection";
import { SpeciesTable } from "./SpeciesTable";
import { StatRow } from "./StatRow";

interface Props {
  sidebarOpen: boolean;
  server: VNode;
}

// Species grouped by owning mod, sorted by owner and then species.
export function groupByOwner(species: Species[]): [string, Species[]][] {
  const groups = new Map<string, Species[]>();
  for (const s of species) {
    const owner = s.owner_mod_id || "unknown";
    const group = groups.get(owner);
    if (group) group.push(s);
    else groups.set(owner, [s]);
  }
  for (const group of groups.values()) group.sort((a, b) => a.species_id.localeCompare(b.species_id));
  return [...groups.entries()].sort(([a], [b]) => a.localeCompare(b));
}

// "Species Registry": one table per owning mod.
export function SpeciesPage({ sidebarOpen, server }: Props) {
  const { data, error } = useSpecies();
  const groups = groupByOwner(data ?? []);

  return (
    <>
      <Sidebar open={sidebarOpen}>
        {server}
        <SidebarSection title="Species Info">
          <StatRow label="Total species">{data ? data.length : "--"}</StatRow>
          <StatRow label="Addons">{data ? groups.length : "--"}</StatRow>
        </SidebarSection>
      </Sidebar>
      <main class="page">
        <h1>Species Registry</h1>
        <ErrorNotice error={error} />
        {data && data.length === 0 && <p class="empty">No species registered.</p>}
        {groups.map(([owner, species]) => (
          <SpeciesTable key={owner} owner={owner} species={species} />
        ))}
      </main>
    </>
  );
}
