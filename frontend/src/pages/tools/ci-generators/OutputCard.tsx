// The generated file of a CI generator page: shown as code, copied, or saved under the file name
// the CI service expects (the save dialog offers its last part; a folder is the user's choice).
import { useState } from "react";
import { Button, Card, CodeBlock, ErrorBox } from "@/components";
import { CopyIcon, DownloadIcon } from "@/icons";
import { dialog, invoke } from "@/platform";
import { copyText } from "@/pages/copy";

export function OutputCard({ title, output, fileName, emptyText }: { title: string; output: string; fileName: string; emptyText: string }) {
  const [error, setError] = useState("");
  const save = async () => {
    setError("");
    try {
      const path = await dialog.save({ defaultPath: fileName.split("/").pop(), filters: [{ name: "YAML", extensions: ["yml", "yaml"] }] });
      if (path) await invoke("write_text_file", { path, content: output });
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };
  return (
    <Card className="mt-4">
      <div className="mb-2 flex items-center justify-between gap-3">
        <h3 className="font-bold">{title}</h3>
        {output !== "" ? (
          <div className="flex gap-2">
            <Button variant="secondary" size="small" icon={CopyIcon} onClick={() => void copyText(output)}>Copy</Button>
            <Button variant="secondary" size="small" icon={DownloadIcon} onClick={() => void save()}>Download</Button>
          </div>
        ) : null}
      </div>
      {error ? <ErrorBox className="mb-2" role="alert">{error}</ErrorBox> : null}
      {output !== "" ? <CodeBlock><span data-testid="ci-output">{output}</span></CodeBlock> : <p className="text-sm text-gray-500">{emptyText}</p>}
    </Card>
  );
}
