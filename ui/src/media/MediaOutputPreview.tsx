// One saved output of a media job: its path, a preview inside the page and a
// way to open it with the system's default program (or, when that fails, the
// folder that holds it).
import { useState } from "react";
import * as commands from "../api/commands";
import type { MediaOutput } from "../api/types";
import { convertFileSrc } from "../bridge";
import { failureText, outputSizeLine } from "./mediaRequest";

export interface MediaOutputPreviewProps {
  requestId: string;
  index: number;
  path: string;
}

// Images load from asset://; the web view's players read no custom scheme, so
// video and audio stream from the media origin.
function Shown({ output }: { output: MediaOutput }) {
  if (output.kind === "image") return <img className="media-preview-image" src={convertFileSrc(output.path)} alt="Generated asset for review" />;
  const src = convertFileSrc(output.path, "media");
  if (output.kind === "video") return <video className="media-preview-video" src={src} controls preload="metadata" />;
  return <audio className="media-preview-audio" src={src} controls preload="metadata" />;
}

export function MediaOutputPreview({ requestId, index, path }: MediaOutputPreviewProps) {
  const [output, setOutput] = useState<MediaOutput | null>(null);
  const [error, setError] = useState("");
  // Offered once opening the file has failed.
  const [offerFolder, setOfferFolder] = useState(false);

  const check = async (open: boolean, folder = false) => {
    setError("");
    try {
      setOutput(await commands.mediaOutput(requestId, index, open, folder));
      if (folder) setOfferFolder(false);
    } catch (err) {
      setError(failureText(err));
      if (open && !folder) setOfferFolder(true);
    }
  };

  return (
    <div className="media-output">
      <p className="small-code">{path}</p>
      <div className="button-row">
        <button type="button" className="button" onClick={() => void check(false)}>
          Preview asset
        </button>
        <button type="button" className="button" onClick={() => void check(true)}>
          Open saved file
        </button>
        {offerFolder && (
          <button type="button" className="button" onClick={() => void check(true, true)}>
            Open containing folder
          </button>
        )}
      </div>
      {error !== "" && <p role="alert">{error}</p>}
      {output && (
        <figure className="media-preview">
          <Shown output={output} />
          <figcaption className="muted">{outputSizeLine(output.bytes, output.publishable)}</figcaption>
        </figure>
      )}
    </div>
  );
}
