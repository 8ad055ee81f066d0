// The stored event the Agent view should select next, set by the activity panel.
export const agentViewFocus = $state<{ eventId: number | null }>({ eventId: null });
