import type { Player } from "../api/types";
import { SidebarSection } from "./SidebarSection";

interface Props {
  players: Player[];
  onSelect: (player: Player) => void;
}

// The connected players; a click centres the map on one.
export function PlayerList({ players, onSelect }: Props) {
  const sorted = [...players].sort((a, b) => a.name.localeCompare(b.name));
  return (
    <SidebarSection title="Players">
      {sorted.length === 0 && <div class="muted">No players online</div>}
      <ul class="click-list">
        {sorted.map((player) => (
          <li key={player.uid}>
            <button class="list-button" onClick={() => onSelect(player)}>
              <span class="player-mark">◆</span> {player.name}
            </button>
          </li>
        ))}
      </ul>
    </SidebarSection>
  );
}
