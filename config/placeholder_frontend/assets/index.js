// Stands in for the web user interface until its build is embedded.
const root = document.getElementById("root");
if (root) {
  root.textContent =
    window.location.pathname === "/recording-indicator" ? "" : "talvik";
}
