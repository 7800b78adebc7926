import { useCallback, useEffect, useState } from "preact/hooks";
import { checkAuth, logout, onAuthFailure } from "../api/client";
import { Dashboard } from "./Dashboard";
import { Loading } from "./Loading";
import { LoginForm } from "./LoginForm";

type AuthState = "checking" | "login" | "in";

// The login check at load decides between the login form and the dashboard.
export function App() {
  const [auth, setAuth] = useState<AuthState>("checking");

  const recheck = useCallback(() => {
    void checkAuth().then((ok) => setAuth(ok ? "in" : "login"));
  }, []);

  useEffect(recheck, [recheck]);
  // A data call answered with 401 (an expired login, say) asks again.
  useEffect(() => onAuthFailure(recheck), [recheck]);

  const onLogout = useCallback(() => {
    void logout().then(() => setAuth("login"));
  }, []);

  if (auth === "checking") return <Loading />;
  if (auth === "login") return <LoginForm onLoggedIn={() => setAuth("in")} />;
  return <Dashboard onLogout={onLogout} />;
}
