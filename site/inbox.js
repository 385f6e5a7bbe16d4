// The inbox page: every fax the virtual machines received, with its pages
// as pictures, from /inbox/list. The pictures are made after a fax arrives:
// while some are still coming, the list is fetched again every second, for
// two minutes at most. Text goes in through textContent only.
"use strict";

(function () {
  const list = document.getElementById("faxes");
  const template = document.getElementById("fax-template");
  const error = document.getElementById("load-error");
  const refreshMs = 1000;
  const refreshLimit = 120;
  let shown = null;
  let refreshes = 0;

  function pagesText(fax) {
    if (fax.preparing) return "pictures of the pages being prepared";
    if (!fax.pages.length) return "no pictures of the pages";
    return fax.pages.length === 1 ? "1 page" : fax.pages.length + " pages";
  }

  function render(data) {
    list.replaceChildren();
    document.getElementById("empty").hidden = data.faxes.length > 0;
    for (const fax of data.faxes) {
      const card = template.content.firstElementChild.cloneNode(true);
      card.classList.toggle("preparing", fax.preparing);
      card.querySelector("h2").textContent = "To " + fax.number;
      const when = new Date(fax.received * 1000);
      card.querySelector(".hint").textContent = "Received " + when.toLocaleString() + " \u00b7 " + pagesText(fax);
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
  }

  async function load() {
    let text;
    let data;
    try {
      const response = await fetch("/inbox/list", { cache: "no-store" });
      if (!response.ok) throw new Error("the server answered " + response.status);
      text = await response.text();
      data = JSON.parse(text);
    } catch (e) {
      error.textContent = "The list of received faxes could not be loaded: " + e.message;
      error.hidden = false;
      return;
    }
    error.hidden = true;
    if (text !== shown) {
      shown = text;
      render(data);
    }
    if (data.faxes.some((fax) => fax.preparing) && ++refreshes <= refreshLimit) setTimeout(load, refreshMs);
  }

  load();
})();
