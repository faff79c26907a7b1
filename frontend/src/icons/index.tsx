// The shell's icon set: outline glyphs on a 24 x 24 grid, stroked in the current text colour.
// Tool descriptors, the sidebar and the tool pages all take their icons from here.
import type { ComponentType, ReactNode } from "react";

export interface IconProps {
  size?: number;
  className?: string;
}

export type Icon = ComponentType<IconProps>;

interface IconBaseProps extends IconProps {
  children: ReactNode;
  fill?: boolean;
}

export function IconBase({ size = 20, className, children, fill = false }: IconBaseProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? undefined : "none"}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

function glyph(name: string, body: ReactNode, fill = false): Icon {
  const Glyph = (props: IconProps) => (
    <IconBase {...props} fill={fill}>
      {body}
    </IconBase>
  );
  Glyph.displayName = name;
  return Glyph;
}

export const HomeIcon = glyph("HomeIcon", <path d="M3 11l9-8 9 8M5 10v10h5v-6h4v6h5V10" />);
export const GearIcon = glyph(
  "GearIcon",
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1" />
  </>,
);
export const DocumentIcon = glyph("DocumentIcon", <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8zM14 2v6h6M8 13h8M8 17h8" />);
export const DocumentTextIcon = glyph("DocumentTextIcon", <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8zM14 2v6h6M8 12h8M8 16h8M8 20h5" />);
export const SearchIcon = glyph("SearchIcon", <><circle cx="11" cy="11" r="7" /><path d="M21 21l-5-5" /></>);
export const RefreshIcon = glyph("RefreshIcon", <path d="M21 12a9 9 0 0 1-15.5 6.2M3 12A9 9 0 0 1 18.5 5.8M18 2v4h-4M6 22v-4h4" />);
export const ClockIcon = glyph("ClockIcon", <><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 3" /></>);
export const GlobeIcon = glyph("GlobeIcon", <><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" /></>);
export const GlobeBarIcon = glyph("GlobeBarIcon", <><circle cx="12" cy="10" r="7" /><path d="M5 10h14M12 3a10 10 0 0 1 0 14M7 21h10" /></>);
export const ShieldIcon = glyph("ShieldIcon", <path d="M12 2l8 3v6c0 5-3.5 9-8 11-4.5-2-8-6-8-11V5z" />);
export const LockIcon = glyph("LockIcon", <><rect x="4" y="11" width="16" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" /></>);
// The set carries the padlock twice, drawn the same.
export const LockClosedIcon = glyph("LockClosedIcon", <><rect x="4" y="11" width="16" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" /></>);
export const RocketIcon = glyph("RocketIcon", <path d="M5 15c-1.5 1.5-2 5-2 5s3.5-.5 5-2M9 15l-3-3c1-4 5-9 12-9 0 7-5 11-9 12zM14 10a1 1 0 1 0 0-2 1 1 0 0 0 0 2" />);
export const MonitorIcon = glyph("MonitorIcon", <><rect x="2" y="4" width="20" height="13" rx="2" /><path d="M8 21h8M12 17v4" /></>);
export const ChartIcon = glyph("ChartIcon", <path d="M4 20V10M10 20V4M16 20v-7M22 20H2" />);
export const TerminalIcon = glyph("TerminalIcon", <><rect x="2" y="4" width="20" height="16" rx="2" /><path d="M6 9l3 3-3 3M12 15h5" /></>);
export const DatabaseIcon = glyph("DatabaseIcon", <><ellipse cx="12" cy="5" rx="8" ry="3" /><path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3" /></>);
export const GitBranchIcon = glyph("GitBranchIcon", <><circle cx="6" cy="5" r="2" /><circle cx="6" cy="19" r="2" /><circle cx="18" cy="7" r="2" /><path d="M6 7v10M18 9c0 5-12 3-12 8" /></>);
export const PaletteIcon = glyph("PaletteIcon", <path d="M12 3a9 9 0 1 0 0 18c1.1 0 2-.9 2-2 0-.5-.2-1-.5-1.3-.3-.4-.5-.8-.5-1.3 0-1.1.9-2 2-2h2.3A4.7 4.7 0 0 0 21 10c0-3.9-4-7-9-7zM7.5 11.5h.01M10.5 7.5h.01M15.5 8.5h.01" />);
export const TypeIcon = glyph("TypeIcon", <path d="M4 6V4h16v2M12 4v16M9 20h6" />);
export const CopyIcon = glyph("CopyIcon", <><rect x="9" y="9" width="12" height="12" rx="2" /><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1" /></>);
export const TrashIcon = glyph("TrashIcon", <path d="M3 6h18M8 6V4h8v2M6 6l1 15h10l1-15M10 11v6M14 11v6" />);
export const PlusIcon = glyph("PlusIcon", <path d="M12 5v14M5 12h14" />);
export const SaveIcon = glyph("SaveIcon", <path d="M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zM7 3v5h8M7 21v-7h10v7" />);
export const DownloadIcon = glyph("DownloadIcon", <path d="M12 3v12M7 10l5 5 5-5M4 21h16" />);
export const UploadIcon = glyph("UploadIcon", <path d="M12 21V9M7 14l5-5 5 5M4 3h16" />);
export const CartIcon = glyph("CartIcon", <><circle cx="9" cy="20" r="1.5" /><circle cx="18" cy="20" r="1.5" /><path d="M2 3h3l2.5 12h12L22 7H6" /></>);
const SpinnerGlyph = glyph("SpinnerGlyph", <path d="M12 3a9 9 0 1 0 9 9" />);
// The one glyph that moves: it turns for as long as it is shown.
export const SpinnerIcon: Icon = ({ className, ...props }) => (
  <SpinnerGlyph {...props} className={className ? `animate-spin ${className}` : "animate-spin"} />
);
export const LightningIcon = glyph("LightningIcon", <path d="M13 2L4 14h7l-1 8 9-12h-7z" />);
export const LinkIcon = glyph("LinkIcon", <path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" />);
export const CheckIcon = glyph("CheckIcon", <path d="M4 12l5 5L20 6" />);
export const WarningIcon = glyph("WarningIcon", <path d="M12 3L2 20h20zM12 9v5M12 17h.01" />);
export const InfoIcon = glyph("InfoIcon", <><circle cx="12" cy="12" r="9" /><path d="M12 11v6M12 7h.01" /></>);
export const ArchiveIcon = glyph("ArchiveIcon", <path d="M3 4h18v4H3zM5 8v12h14V8M10 12h4" />);
export const KeyboardIcon = glyph("KeyboardIcon", <><rect x="2" y="6" width="20" height="12" rx="2" /><path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10" /></>);
export const SparklesIcon = glyph("SparklesIcon", <path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8zM5 2l.6 1.4L7 4l-1.4.6L5 6l-.6-1.4L3 4l1.4-.6z" />);
export const SunIcon = glyph("SunIcon", <><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></>);
export const MoonIcon = glyph("MoonIcon", <path d="M21 13A9 9 0 1 1 11 3a7 7 0 0 0 10 10z" />);
export const EditIcon = glyph("EditIcon", <path d="M11 4H5a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h13a2 2 0 0 0 2-2v-6M18.5 2.5a2.1 2.1 0 0 1 3 3L12 15l-4 1 1-4z" />);
export const CodeIcon = glyph("CodeIcon", <path d="M8 6l-6 6 6 6M16 6l6 6-6 6" />);
export const ActivityIcon = glyph("ActivityIcon", <path d="M2 12h4l3-8 6 16 3-8h4" />);
export const CalculatorIcon = glyph("CalculatorIcon", <><rect x="4" y="2" width="16" height="20" rx="2" /><path d="M8 6h8M8 11h.01M12 11h.01M16 11h.01M8 15h.01M12 15h.01M16 15h.01M8 19h8" /></>);
export const FolderIcon = glyph("FolderIcon", <path d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM7 12h10M7 16h6" />);
// Drawn without the no-fill setting so that a class can fill it (favourites do).
export const StarIcon = glyph("StarIcon", <path d="M12 2l3 6.5 7 .8-5.2 4.8 1.5 7L12 17.6 5.7 21l1.5-7L2 9.3l7-.8z" />, true);
export const ImageIcon = glyph("ImageIcon", <><rect x="3" y="3" width="18" height="18" rx="2" /><circle cx="8.5" cy="8.5" r="1.5" /><path d="M21 15l-5-5L5 21" /></>);
export const CropIcon = glyph("CropIcon", <path d="M6 2v14a2 2 0 0 0 2 2h14M18 22V8a2 2 0 0 0-2-2H2" />);
export const CameraIcon = glyph("CameraIcon", <><path d="M4 7h3l2-3h6l2 3h3a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1z" /><circle cx="12" cy="13" r="4" /></>);
export const GridIcon = glyph("GridIcon", <path d="M3 3h7v7H3zM14 3h7v7h-7zM3 14h7v7H3zM14 14h7v7h-7z" />);
export const BezierIcon = glyph("BezierIcon", <><circle cx="4" cy="19" r="2" /><circle cx="20" cy="5" r="2" /><path d="M6 19C14 19 10 5 18 5" /></>);
export const DropletIcon = glyph("DropletIcon", <path d="M12 2.7l5.7 5.7a8 8 0 1 1-11.4 0z" />);
export const ShareIcon = glyph("ShareIcon", <><circle cx="18" cy="5" r="3" /><circle cx="6" cy="12" r="3" /><circle cx="18" cy="19" r="3" /><path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4" /></>);
export const PaperclipIcon = glyph("PaperclipIcon", <path d="M21 11l-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7" />);
export const ColumnsIcon = glyph("ColumnsIcon", <><rect x="3" y="3" width="18" height="18" rx="2" /><path d="M12 3v18" /></>);
export const RowsIcon = glyph("RowsIcon", <><rect x="3" y="3" width="18" height="18" rx="2" /><path d="M3 12h18" /></>);
export const ForwardArrowIcon = glyph("ForwardArrowIcon", <><path d="M15 14l5-5-5-5" /><path d="M20 9H9.5A5.5 5.5 0 0 0 4 14.5V20" /></>);
