// The inbox page: every fax the virtual machines received, with its pages
// as pictures, from /inbox/list. Text goes in through textContent only.
"use strict";

(async function () {
  const list = document.getElementById("faxes");
  const template = document.getElementById("fax-template");
  let data;
  try {
    const response = await fetch("/inbox/list", { cache: "no-store" });
    if (!response.ok) throw new Error("the server answered " + response.status);
    data = await response.json();
  } catch (e) {
    const error = document.getElementById("load-error");
    error.textContent = "The list of received faxes could not be loaded: " + e.message;
    error.hidden = false;
    return;
  }
  if (!data.faxes.length) {
    document.getElementById("empty").hidden = false;
    return;
  }
  for (const fax of data.faxes) {
    const card = template.content.firstElementChild.cloneNode(true);
    card.querySelector("h2").textContent = "To " + fax.number;
    const when = new Date(fax.received * 1000);
    const pages = fax.pages.length === 1 ? "1 page" : fax.pages.length + " pages";
    card.querySelector(".hint").textContent = "Received " + when.toLocaleString() + " \u00b7 " + pages;
    const pageBox = card.querySelector(".pages");
    fax.pages.forEach((url, index) => {
      const link = document.createElement("a");
      link.href = url;
      const img = document.createElement("img");
      img.src = url;
      img.loading = "lazy";
      img.alt = "Page " + (index + 1) + " of the fax to " + fax.number;
      link.appendChild(img);
      pageBox.appendChild(link);
    });
    card.querySelector("a.document").href = fax.document;
    list.appendChild(card);
  }
})();
