import { useState } from "preact/hooks";
import { login } from "../api/client";

interface Props {
  onLoggedIn: () => void;
}

// The password form shown when the login check does not answer 200.
export function LoginForm({ onLoggedIn }: Props) {
  const [password, setPassword] = useState("");
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  const onSubmit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    const ok = await login(password);
    setBusy(false);
    if (ok) {
      onLoggedIn();
    } else {
      setFailed(true);
      setPassword("");
    }
  };

  return (
    <div class="login-screen">
      <form class="login-card" onSubmit={onSubmit}>
        <h1>Fernmarch</h1>
        <p>Enter the server password to access the dashboard.</p>
        <input
          type="password"
          name="password"
          placeholder="Password"
          autoComplete="current-password"
          autoFocus
          value={password}
          onInput={(event) => setPassword((event.currentTarget as HTMLInputElement).value)}
        />
        {failed && <div class="login-error">Invalid password</div>}
        <button type="submit" disabled={busy}>
          Log in
        </button>
        <p class="hint">
          Password is set via the <code>-auth</code> flag when starting the server.
        </p>
      </form>
    </div>
  );
}
