import { useEffect, useRef, useState } from "preact/hooks";
import { searchMap, type Searchable, type SearchResult } from "../map/search";

interface Props {
  data: Searchable;
  onChoose: (result: SearchResult) => void;
  onClose: () => void;
}

const KIND_LABEL: Record<SearchResult["kind"], string> = {
  coordinates: "Coordinates",
  player: "Player",
  species: "Species",
  patch: "Patch",
  village: "Village",
};

// The search box opened with Ctrl+K or "/": players, species, patches,
// villages and "x z" coordinates. Arrow keys move, Enter chooses, Escape
// closes.
export function SearchPalette({ data, onChoose, onClose }: Props) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const results = searchMap(query, data);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => setSelected(0), [query]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      setSelected((i) => Math.min(results.length - 1, i + 1));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setSelected((i) => Math.max(0, i - 1));
    } else if (event.key === "Enter" && results[selected]) {
      event.preventDefault();
      onChoose(results[selected]);
    }
  };

  return (
    <div class="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="palette" role="dialog" aria-label="Search the map">
        <input
          ref={input}
          type="search"
          placeholder="Search players, species, patches, villages or x z"
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={onKeyDown}
        />
        <ul role="listbox">
          {results.map((result, index) => (
            <li key={`${result.kind}-${result.label}`} role="option" aria-selected={index === selected}>
              <button
                class={index === selected ? "palette-item selected" : "palette-item"}
                onMouseEnter={() => setSelected(index)}
                onClick={() => onChoose(result)}
              >
                <span class="palette-kind">{KIND_LABEL[result.kind]}</span>
                <span class="grow">{result.label}</span>
              </button>
            </li>
          ))}
          {query.trim() !== "" && results.length === 0 && <li class="muted palette-empty">Nothing found</li>}
        </ul>
      </div>
    </div>
  );
}
