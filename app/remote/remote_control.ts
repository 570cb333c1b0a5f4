// Placeholder until the remote-control interpreter is built: it will subscribe to the
// backend's remote-control event in the main window.
export function useRemoteControl(): void {}
