// The component kit that every page is built from. Tool pages import from here; the shell itself
// imports the files it needs directly, so that nothing it does not use (the HTML sanitiser, the
// drop zone) lands in the initial bundle.
export { PageContainer, PageHeader, Card, Heading, GridLayout, AutoGrid } from "./layout";
export type { PageWidth, CardProps, HeadingProps } from "./layout";
export { Button, Chevron, Input, Select, Checkbox, Switch, Label, TextArea, NumberCommitInput, focusRing } from "./forms";
export type { ButtonProps, InputProps, SelectProps, CheckboxProps, SwitchProps, TextAreaProps, NumberCommitInputProps } from "./forms";
export { Modal } from "./Modal";
export type { ModalProps } from "./Modal";
export { Tabs, TabsList, TabsTrigger, TabsContent } from "./Tabs";
export { Badge, Tag, NetworkTag, ErrorBox, Kbd } from "./status";
export { HtmlContent, CodeBlock, InlineCode, StatItem, SizeDelta, sanitizeHtml } from "./content";
export { FileDropZone } from "./FileDropZone";
export type { FileDropZoneProps } from "./FileDropZone";
export { useFileDrop, filterDroppedPaths } from "./fileDrop";
export { formatBytes, percentChange } from "./format";
export { openExternal } from "./openExternal";
export { cx } from "./cx";
