interface Props {
  error: Error | undefined;
}

// A failed data call, shown with the error's name and message.
export function ErrorNotice({ error }: Props) {
  if (!error) return null;
  return (
    <div class="error-notice" role="alert">
      {error.name === "Error" ? error.message : `${error.name}: ${error.message}`}
    </div>
  );
}
