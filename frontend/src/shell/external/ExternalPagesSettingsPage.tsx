import { useState } from "react";
import { Button, Input, Label } from "@/components/forms";
import { Card } from "@/components/layout";
import { PlusIcon, TrashIcon } from "@/icons";
import { FALLBACK_FAVICON, isValidWebsiteUrl, useExternalPages } from "@/providers/externalPages";
import { SettingsPageFrame } from "@/shell/settings/pages/SettingsPageFrame";

export default function ExternalPagesSettingsPage() {
  const { externalPages, addExternalPage, removeExternalPage } = useExternalPages();
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  const add = async () => {
    if (adding) return;
    setError(null);
    if (text.trim() === "") return setError("Please enter a URL");
    if (!isValidWebsiteUrl(text)) return setError("Please enter a valid URL");
    setAdding(true);
    try {
      await addExternalPage(text);
      setText("");
      window.alert("External page added successfully!");
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setAdding(false);
    }
  };

  return (
    <SettingsPageFrame pageId="external-pages">
      <Card title="External Pages">
        <div className="flex flex-col gap-3">
          <Label htmlFor="external-page-url">Add External Website:</Label>
          <div className="flex gap-2">
            <Input
              id="external-page-url"
              fullWidth
              placeholder="https://example.com"
              value={text}
              onChange={(event) => setText(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") void add();
              }}
            />
            <Button icon={PlusIcon} loading={adding} disabled={text.trim() === ""} onClick={() => void add()}>
              {adding ? "Adding..." : "Add"}
            </Button>
          </div>
          {error ? <p className="text-sm text-red-600">{error}</p> : null}
          <p className="text-xs text-gray-500">Add websites you visit frequently for quick access from the navigation.</p>
          {externalPages.length > 0 ? (
            <>
              <Label>Saved Pages ({externalPages.length}):</Label>
              <ul className="max-h-[15rem] overflow-y-auto">
                {externalPages.map((page) => (
                  <li key={page.id} className="flex items-center gap-2 py-1">
                    <img
                      src={page.favicon || FALLBACK_FAVICON}
                      alt=""
                      width={16}
                      height={16}
                      onError={(event) => {
                        if (event.currentTarget.src !== FALLBACK_FAVICON) event.currentTarget.src = FALLBACK_FAVICON;
                      }}
                    />
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-sm">{page.title}</div>
                      <div className="truncate text-xs text-gray-500">{page.url}</div>
                    </div>
                    <Button
                      size="small"
                      variant="danger"
                      icon={TrashIcon}
                      aria-label={`Remove ${page.title}`}
                      onClick={() => {
                        if (window.confirm(`Are you sure you want to remove "${page.title}"?`)) removeExternalPage(page.id);
                      }}
                    />
                  </li>
                ))}
              </ul>
            </>
          ) : null}
        </div>
      </Card>
    </SettingsPageFrame>
  );
}
