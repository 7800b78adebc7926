// The full-screen indicator shown while the login check runs.
export function Loading() {
  return (
    <div class="loading" role="status" aria-live="polite">
      <div class="spinner" />
      <span>Loading…</span>
    </div>
  );
}
