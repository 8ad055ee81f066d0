// The reason this project's history cannot be kept or read, said once in the History view.
export const historyProblem = $state<{ text: string | null }>({ text: null });
