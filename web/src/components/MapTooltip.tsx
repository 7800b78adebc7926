import type { Hit } from "../map/scene";
import type { FollowTarget } from "../map/urlState";
import { abbreviateHabitat, relative, teleportCommand, traderLabel } from "../util/format";
import { CopyButton } from "./CopyButton";

interface Props {
  hit: Hit;
  x: number;
  y: number;
  pinned: boolean;
  spawnX: number;
  spawnZ: number;
  onClose: () => void;
  onFollow: (target: FollowTarget) => void;
}

// Details of what lies under the cursor; when pinned it stays until closed
// or until a click elsewhere.
export function MapTooltip({ hit, x, y, pinned, spawnX, spawnZ, onClose, onFollow }: Props) {
  const position = (px: number, py: number, pz: number) =>
    `${relative(px, spawnX)}, ${Math.round(py)}, ${relative(pz, spawnZ)}`;
  let title = "";
  const rows: [string, string][] = [];
  let teleport: string | null = null;
  let follow: FollowTarget | null = null;

  switch (hit.kind) {
    case "player": {
      const p = hit.item;
      title = p.name;
      rows.push(["Player", p.game_mode], ["Position", position(p.x, p.y, p.z)]);
      follow = { kind: "player", uid: p.uid };
      break;
    }
    case "trader": {
      const t = hit.item;
      title = `Trader: ${traderLabel(t.vs_code)}`;
      rows.push(["Code", t.vs_code], ["UUID", t.uuid], ["Position", position(t.x, t.y, t.z)]);
      follow = { kind: "creature", uuid: t.uuid };
      break;
    }
    case "creature": {
      const c = hit.item;
      title = c.species_id;
      rows.push(["Code", c.vs_code], ["State", c.sim_state], ["UUID", c.uuid], ["Position", position(c.x, c.y, c.z)]);
      follow = { kind: "creature", uuid: c.uuid };
      break;
    }
    case "village": {
      const v = hit.item;
      title = v.village_name || v.village_id;
      rows.push(
        ["Village", v.village_id],
        ["Type", v.village_type],
        ["Biome", v.biome],
        ["Villagers", String(v.villager_count)],
        ["Radius", String(v.village_radius)],
        ["Position", position(v.center_x, v.center_y, v.center_z)],
      );
      teleport = teleportCommand(v.center_x, v.center_y, v.center_z, spawnX, spawnZ);
      break;
    }
    case "home": {
      const h = hit.item;
      title = `Home: ${h.home_type}`;
      rows.push(["State", h.state], ["Species", h.species_id ?? ""], ["Owner", h.owner_uuid]);
      if (h.mate_uuid) rows.push(["Mate", h.mate_uuid]);
      rows.push(["Position", position(h.x, h.y, h.z)]);
      break;
    }
    case "patch": {
      const { patch, total } = hit.item;
      title = patch.id;
      rows.push(
        ["Habitat", `${patch.habitat_type} (${abbreviateHabitat(patch.habitat_type)})`],
        ["Chunks", String(patch.chunk_count)],
        ["Population", String(Math.round(total))],
      );
      for (const [species, population] of Object.entries(patch.populations ?? {})) {
        const cap = patch.carrying_caps?.[species];
        rows.push([species, cap === undefined ? `${Math.round(population)}` : `${Math.round(population)} / ${Math.round(cap)}`]);
      }
      break;
    }
  }

  return (
    <div
      class={pinned ? "map-tooltip pinned" : "map-tooltip"}
      data-testid="map-tooltip"
      style={{ left: `${x + 14}px`, top: `${y + 14}px` }}
    >
      <div class="tooltip-title">
        <span>{title}</span>
        {pinned && (
          <button class="tooltip-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        )}
      </div>
      <table>
        <tbody>
          {rows.map(([label, value]) => (
            <tr key={label}>
              <th>{label}</th>
              <td>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {teleport && (
        <div class="teleport">
          <code data-testid="teleport-command">{teleport}</code>
          {pinned ? (
            <CopyButton label="Copy teleport command" text={() => teleport ?? ""} />
          ) : (
            <span class="muted small">Click to pin and copy</span>
          )}
        </div>
      )}
      {pinned && follow && (
        <button class="tooltip-action" onClick={() => follow && onFollow(follow)}>
          Follow
        </button>
      )}
      {!pinned && <div class="muted small">Click to pin</div>}
    </div>
  );
}
