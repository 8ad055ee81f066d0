// Which provider the "Spec Wrapped" presentation shows; none while it is closed.
class SpecWrappedState {
	providerId = $state<string | null>(null);

	show(providerId: string): void {
		this.providerId = providerId;
	}

	close(): void {
		this.providerId = null;
	}
}

export const specWrapped = new SpecWrappedState();
