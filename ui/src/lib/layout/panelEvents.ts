// The events that mirror the Response and the Pinboard into their own windows.
import { emit, onAppEvent } from '$lib/ipc';

export interface PanelEnvelope {
	panel: string;
	payload: unknown;
}

export const emitPanelState = (panel: string, payload: unknown) => emit('panel-state', { panel, payload }).catch(() => {});
export const emitPanelSyncRequest = () => emit('panel-sync-request', {}).catch(() => {});
export const emitPanelClosed = (panel: string) => emit('panel-closed', { panel }).catch(() => {});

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
