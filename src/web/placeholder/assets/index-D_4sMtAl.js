// Placeholder for the dashboard's script.
document.title = "Fernmarch";
