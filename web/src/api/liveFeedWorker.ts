// Runs the live feed off the main thread: keeps the EventSource open,
// parses each snapshot and lays it out in columns, and posts it to the page
// with its typed arrays transferred. Started by useLiveFeed with the feed's
// absolute address.

import { parseColumns } from "./liveSnapshot";

export type WorkerMessage =
  | { type: "open" }
  | { type: "error" }
  | { type: "snapshot"; columns: ReturnType<typeof parseColumns> & object };

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<{ url: string }>) => void) | null;
  postMessage: (message: WorkerMessage, transfer?: Transferable[]) => void;
};

let source: EventSource | null = null;

scope.onmessage = (event) => {
  source?.close();
  source = new EventSource(event.data.url);
  source.onopen = () => scope.postMessage({ type: "open" });
  source.onerror = () => scope.postMessage({ type: "error" });
  source.onmessage = (message: MessageEvent<string>) => {
    const columns = parseColumns(message.data);
    if (!columns) return;
    scope.postMessage({ type: "snapshot", columns }, [
      columns.speciesOf.buffer,
      columns.codeOf.buffer,
      columns.stateOf.buffer,
      columns.x.buffer,
      columns.y.buffer,
      columns.z.buffer,
    ]);
  };
};
