// Colours derived from identifiers, stable across reloads.

// 32-bit FNV-1a hash of a text.
export function hashString(text: string): number {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return hash >>> 0;
}

// A creature's dot colour, from a hash of its species identifier.
export function speciesColor(speciesId: string): string {
  const hash = hashString(speciesId);
  const hue = hash % 360;
  const lightness = 50 + ((hash >>> 9) % 16);
  return `hsl(${hue}, 75%, ${lightness}%)`;
}

// A habitat patch's colour, from its habitat type text; `alpha` 0-1.
export function habitatColor(habitatType: string, alpha: number): string {
  const hash = hashString(habitatType);
  const hue = hash % 360;
  const saturation = 35 + ((hash >>> 10) % 30);
  return `hsla(${hue}, ${saturation}%, 45%, ${alpha})`;
}

// The heat map's colour for `t` from 0 (none) to 1 (the most populous
// patch): blue through yellow to red.
export function heatColor(t: number, alpha: number): string {
  const clamped = Math.min(1, Math.max(0, Number.isFinite(t) ? t : 0));
  const hue = 240 - 240 * clamped;
  return `hsla(${hue}, 90%, 50%, ${alpha})`;
}
