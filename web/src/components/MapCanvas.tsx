import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { MapController } from "../map/MapController";
import type { Hit } from "../map/scene";
import { relative } from "../util/format";
import { MapTooltip } from "./MapTooltip";

interface Props {
  controller: MapController;
  // Overlays drawn above the canvas (the legend).
  children?: ComponentChildren;
}

interface Shown {
  hit: Hit;
  x: number;
  y: number;
}

// A press that moves less than this many pixels is a click, not a drag.
const CLICK_SLOP_PX = 4;

// The map canvas: drag to pan, wheel to zoom, hover for a tooltip, click to
// pin it (a click on empty ground unpins).
export function MapCanvas({ controller, children }: Props) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [hover, setHover] = useState<Shown | null>(null);
  const [pinned, setPinned] = useState<Shown | null>(null);
  const [cursor, setCursor] = useState<{ x: number; z: number } | null>(null);
  const [zoom, setZoom] = useState(controller.view.zoom);
  const drag = useRef<{ x: number; y: number; moved: boolean } | null>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  // Touch: the fingers down, by pointer id, and whether they have moved.
  const fingers = useRef(new Map<number, { x: number; y: number }>());
  const touchMoved = useRef(false);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return undefined;
    controller.attach(canvas);
    const observer = new ResizeObserver(() => controller.resized());
    observer.observe(canvas);
    // New data or a moved view: what is under the resting pointer may have
    // changed, and a pinned tooltip shows its subject's current data.
    const rehover = () => {
      const p = pointer.current;
      if (p && !drag.current) {
        const hit = controller.hitAt(p.x, p.y);
        setHover(hit ? { hit, x: p.x, y: p.y } : null);
      }
      setPinned((shown) => {
        if (!shown) return shown;
        const hit = controller.refresh(shown.hit);
        return hit ? { ...shown, hit } : null;
      });
    };
    const stopScene = controller.onSceneChange(rehover);
    const stopView = controller.onViewChange(() => {
      setZoom(controller.view.zoom);
      if (controller.following) rehover();
    });
    const stopListening = () => {
      stopScene();
      stopView();
    };
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const rect = canvas.getBoundingClientRect();
      const factor = Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.0015));
      controller.zoomAt(factor, event.clientX - rect.left, event.clientY - rect.top);
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      canvas.removeEventListener("wheel", onWheel);
      stopListening();
      observer.disconnect();
      controller.detach();
    };
  }, [controller]);

  const local = (event: MouseEvent) => {
    const rect = canvasRef.current!.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  };

  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const p = local(event);
    drag.current = { x: p.x, y: p.y, moved: false };
  };

  const onMouseMove = (event: MouseEvent) => {
    const p = local(event);
    const d = drag.current;
    if (d && (event.buttons & 1) === 1) {
      if (d.moved || Math.hypot(p.x - d.x, p.y - d.y) > CLICK_SLOP_PX) {
        controller.panPixels(p.x - d.x, p.y - d.y);
        d.x = p.x;
        d.y = p.y;
        d.moved = true;
        setHover(null);
      }
      return;
    }
    pointer.current = p;
    setCursor({ x: controller.view.toWorldX(p.x), z: controller.view.toWorldZ(p.y) });
    const hit = controller.hitAt(p.x, p.y);
    setHover(hit ? { hit, x: p.x, y: p.y } : null);
  };

  const onMouseUp = (event: MouseEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved || event.button !== 0) return;
    const p = local(event);
    const hit = controller.hitAt(p.x, p.y);
    setPinned(hit ? { hit, x: p.x, y: p.y } : null);
  };

  // One finger pans, two pinch (zoom about their midpoint and pan with it),
  // a tap pins the tooltip of what lies under it.
  const onPointerDown = (event: PointerEvent) => {
    if (event.pointerType !== "touch") return;
    event.preventDefault();
    canvasRef.current?.setPointerCapture(event.pointerId);
    if (fingers.current.size === 0) touchMoved.current = false;
    fingers.current.set(event.pointerId, local(event));
    setHover(null);
  };

  const onPointerMove = (event: PointerEvent) => {
    const previous = fingers.current.get(event.pointerId);
    if (event.pointerType !== "touch" || !previous) return;
    event.preventDefault();
    const p = local(event);
    const others = [...fingers.current.entries()].filter(([id]) => id !== event.pointerId).map(([, q]) => q);
    if (others.length === 0) {
      if (touchMoved.current || Math.hypot(p.x - previous.x, p.y - previous.y) > CLICK_SLOP_PX) {
        controller.panPixels(p.x - previous.x, p.y - previous.y);
        touchMoved.current = true;
        fingers.current.set(event.pointerId, p);
      }
      return;
    }
    const other = others[0];
    const before = Math.hypot(previous.x - other.x, previous.y - other.y);
    const after = Math.hypot(p.x - other.x, p.y - other.y);
    const midBefore = { x: (previous.x + other.x) / 2, y: (previous.y + other.y) / 2 };
    const midAfter = { x: (p.x + other.x) / 2, y: (p.y + other.y) / 2 };
    if (before > 0 && after > 0) controller.zoomAt(after / before, midBefore.x, midBefore.y);
    controller.panPixels(midAfter.x - midBefore.x, midAfter.y - midBefore.y);
    touchMoved.current = true;
    fingers.current.set(event.pointerId, p);
  };

  const onPointerEnd = (event: PointerEvent) => {
    if (event.pointerType !== "touch" || !fingers.current.has(event.pointerId)) return;
    fingers.current.delete(event.pointerId);
    if (fingers.current.size === 0 && !touchMoved.current && event.type === "pointerup") {
      const p = local(event);
      const hit = controller.hitAt(p.x, p.y);
      setPinned(hit ? { hit, x: p.x, y: p.y } : null);
    }
  };

  const onMouseLeave = () => {
    drag.current = null;
    pointer.current = null;
    setHover(null);
    setCursor(null);
  };

  const shown = pinned ?? hover;
  return (
    <div class="map-container">
      <canvas
        ref={canvasRef}
        class="map-canvas"
        data-testid="map-canvas"
        onMouseDown={onMouseDown}
        onMouseMove={onMouseMove}
        onMouseUp={onMouseUp}
        onMouseLeave={onMouseLeave}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
      />
      {shown && (
        <MapTooltip
          hit={shown.hit}
          x={shown.x}
          y={shown.y}
          pinned={pinned !== null}
          spawnX={controller.spawnX}
          spawnZ={controller.spawnZ}
          onClose={() => setPinned(null)}
          onFollow={(target) => {
            controller.setFollow(target);
            setPinned(null);
          }}
        />
      )}
      {children}
      <div class="map-readout" data-testid="map-readout">
        {cursor ? `x ${relative(cursor.x, controller.spawnX)}, z ${relative(cursor.z, controller.spawnZ)} · ` : ""}
        zoom {zoom < 1 ? zoom.toFixed(2) : zoom.toFixed(1)}
      </div>
    </div>
  );
}
