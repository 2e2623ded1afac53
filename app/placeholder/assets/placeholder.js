// Shown until the real page has been built into dist/.
const root = document.getElementById("root");
const box = document.createElement("main");
const title = document.createElement("h1");
title.textContent = "Corvid";
const note = document.createElement("p");
note.textContent = "The page has not been built yet. Run `npm --prefix frontend run build`, then rebuild.";
const version = document.createElement("p");
version.className = "version";
box.append(title, note, version);
root.append(box);
window.__CORVID__?.invoke("plugin:app|version").then((v) => { version.textContent = "Version " + v; }, () => {});
