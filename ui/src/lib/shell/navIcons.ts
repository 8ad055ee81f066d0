// One icon per navigator section.
import Globe from '@lucide/svelte/icons/globe';
import KeyRound from '@lucide/svelte/icons/key-round';
import Link2 from '@lucide/svelte/icons/link-2';
import Network from '@lucide/svelte/icons/network';
import FileCode from '@lucide/svelte/icons/file-code';
import Bot from '@lucide/svelte/icons/bot';
import FolderOpen from '@lucide/svelte/icons/folder-open';
import Cable from '@lucide/svelte/icons/cable';
import type { NavSection } from '$lib/settings/schema';

export const NAV_ICONS: Record<NavSection, typeof Globe> = {
	providers: Globe,
	auth: KeyRound,
	chains: Link2,
	gateways: Network,
	scripts: FileCode,
	langgraph: Bot,
	independent: FolderOpen,
	tunnels: Cable
};
