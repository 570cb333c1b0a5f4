// Keeps a failing view from taking the rest of the window (and the main window's relay
// supervision, which runs in its root view) down with it.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** Names the failing area in the message. */
  area: string;
  children?: ReactNode;
}

interface State {
  message: string | null;
}

export class ErrorBoundary extends Component<Props, State> {
  override state: State = { message: null };

  static getDerivedStateFromError(error: unknown): State {
    return { message: error instanceof Error ? error.message : String(error) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`${this.props.area} failed`, error, info.componentStack);
  }

  override render(): ReactNode {
    if (this.state.message !== null) {
      return (
        <div className="error view-error" role="alert">
          {this.props.area} stopped working: {this.state.message}
        </div>
      );
    }
    return this.props.children;
  }
}
