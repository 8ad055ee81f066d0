// The events that mirror the Response and the Pinboard into their own windows. A panel window
// shows one main window's state: the one that detached the panel last ("panel-claim").
import { emit, onAppEvent, onCloseRequested } from '$lib/ipc';

export interface PanelEnvelope {
	panel: string;
	payload: unknown;
	/** The main window that sent it. */
	owner?: string;
}

/** This page's id among the windows; a main window sends it with what it mirrors. */
export const windowId = crypto.randomUUID();

export const emitPanelState = (panel: string, payload: unknown) => emit('panel-state', { panel, payload, owner: windowId }).catch(() => {});
export const emitPanelSyncRequest = () => emit('panel-sync-request', {}).catch(() => {});
export const emitPanelClosed = (panel: string) => emit('panel-closed', { panel }).catch(() => {});
export const emitPanelClaim = (panel: string) => emit('panel-claim', { panel, owner: windowId }).catch(() => {});

function safeListen(register: () => () => void): () => void {
	try {
		return register();
	} catch {
		return () => {};
	}
}

export const onPanelState = (callback: (envelope: PanelEnvelope) => void) =>
	safeListen(() => onAppEvent('panel-state', (p) => callback(p as PanelEnvelope)));
export const onPanelSyncRequest = (callback: () => void) => safeListen(() => onAppEvent('panel-sync-request', () => callback()));
export const onPanelClosed = (callback: (panel: string) => void) =>
	safeListen(() => onAppEvent('panel-closed', (p) => callback(String((p as { panel?: unknown })?.panel ?? ''))));
/** Another main window took a panel over. */
export const onPanelClaimedElsewhere = (callback: (panel: string) => void) =>
	safeListen(() =>
		onAppEvent('panel-claim', (p) => {
			const claim = p as { panel?: unknown; owner?: unknown };
			if (claim?.owner !== windowId) callback(String(claim?.panel ?? ''));
		})
	);

/**
 * The panel window's side: applies the state of the main window that owns the panel (the
 * first to answer until a claim names one), asks for it once, and tells the main windows when
 * its window is asked to close.
 */
export function followPanel(panel: string, apply: (payload: unknown) => void): () => void {
	let owner: string | null = null;
	const stopState = onPanelState((envelope) => {
		if (envelope.panel !== panel) return;
		owner ??= envelope.owner ?? null;
		if (envelope.owner === owner) apply(envelope.payload);
	});
	const stopClaim = safeListen(() =>
		onAppEvent('panel-claim', (p) => {
			const claim = p as { panel?: unknown; owner?: unknown };
			if (claim?.panel === panel && typeof claim.owner === 'string') owner = claim.owner;
		})
	);
	void emitPanelSyncRequest();
	const stopClose = onCloseRequested(() => emitPanelClosed(panel));
	return () => {
		stopState();
		stopClaim();
		stopClose();
	};
}
