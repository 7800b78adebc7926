export function Footer() {
  return <footer class="footer">Fernmarch Ecosystem Server</footer>;
}
