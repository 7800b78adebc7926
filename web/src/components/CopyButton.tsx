import { useState } from "preact/hooks";
import { copyText } from "../util/clipboard";

interface Props {
  label: string;
  // The text to copy, read at the moment of the click.
  text: () => string;
  class?: string;
}

// A button that copies a text and says "Copied" for a moment.
export function CopyButton({ label, text, class: className }: Props) {
  const [copied, setCopied] = useState(false);
  const onClick = async () => {
    const ok = await copyText(text());
    setCopied(ok);
    if (ok) window.setTimeout(() => setCopied(false), 1500);
  };
  return (
    <button class={className} onClick={onClick}>
      {copied ? "Copied" : label}
    </button>
  );
}
