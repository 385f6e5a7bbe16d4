// The inbox page: the faxes this server's lines received and the copies the
// virtual fax machines kept, each from /inbox/list?line=..., a page at a
// time, with their pages as pictures. The pictures are made after a fax
// arrives: while some are still coming, the list is fetched again every
// second, for two minutes at most. A fax the call dropped is marked as cut
// off; Delete removes a fax (POST /inbox/delete). Text goes in through
// textContent only.
"use strict";

(function () {
  const PAGE = 10;
  const template = document.getElementById("fax-template");
  const error = document.getElementById("load-error");
  const refreshMs = 1000;
  const refreshLimit = 120;

  function pagesText(fax) {
    if (fax.preparing) return "pictures of the pages being prepared";
    if (!fax.pages.length) return "no pictures of the pages";
    return fax.pages.length === 1 ? "1 page" : fax.pages.length + " pages";
  }

  function cutOffText(c) {
    if (c.pages > 0)
      return "Cut off: the call dropped after page " + c.pagesSent + " of " + c.pages +
        ", so only " + (c.pagesSent === 1 ? "the first page" : "the first " + c.pagesSent + " pages") + " arrived.";
    return "Cut off: the call dropped before the fax was complete.";
  }

  function showError(message) {
    error.textContent = message;
    error.hidden = !message;
  }

  function Section(element) {
    const line = element.dataset.line;
    const list = element.querySelector(".faxes");
    const newer = element.querySelector(".newer");
    const older = element.querySelector(".older");
    const pageText = element.querySelector(".page-text");
    const empty = element.querySelector(".empty");
    let offset = 0;
    let shown = null;
    let refreshes = 0;
    let timer = null;

    async function remove(fax, button) {
      if (!window.confirm("Delete this fax and its pictures?")) return;
      button.disabled = true;
      try {
        const response = await fetch("/inbox/delete?number=" + encodeURIComponent(fax.number) +
          "&name=" + encodeURIComponent(fax.name), { method: "POST", cache: "no-store" });
        if (!response.ok) {
          const answer = await response.json().catch(() => ({}));
          throw new Error(answer.error || "the server answered " + response.status);
        }
        showError("");
      } catch (e) {
        showError("The fax could not be deleted: " + e.message);
        button.disabled = false;
        return;
      }
      load();
    }

    function render(data) {
      list.replaceChildren();
      if (line === "received") element.hidden = data.total === 0;
      if (empty) empty.hidden = data.total > 0;
      for (const fax of data.faxes) {
        const card = template.content.firstElementChild.cloneNode(true);
        card.classList.toggle("preparing", fax.preparing);
        card.classList.toggle("cut-off", fax.cutOff !== null);
        card.querySelector("h2").textContent = line === "received" ? "Received on a fax line" : "To " + fax.number;
        const when = new Date(fax.received * 1000);
        card.querySelector(".hint").textContent = "Received " + when.toLocaleString() + " \u00b7 " + pagesText(fax);
        if (fax.cutOff) {
          const mark = card.querySelector(".cut-off");
          mark.textContent = cutOffText(fax.cutOff);
          mark.hidden = false;
        }
        const pageBox = card.querySelector(".pages");
        fax.pages.forEach((url, index) => {
          const link = document.createElement("a");
          link.href = url;
          const img = document.createElement("img");
          img.src = url;
          img.loading = "lazy";
          img.alt = "Page " + (index + 1) + " of the fax " + (line === "received" ? "received" : "to " + fax.number);
          link.appendChild(img);
          pageBox.appendChild(link);
        });
        card.querySelector("a.document").href = fax.document;
        const button = card.querySelector(".delete");
        button.hidden = fax.preparing;
        button.addEventListener("click", () => remove(fax, button));
        list.appendChild(card);
      }
      const last = data.offset + data.faxes.length;
      pageText.textContent = data.total > PAGE ? (data.offset + 1) + "\u2013" + last + " of " + data.total : "";
      newer.hidden = data.offset === 0;
      older.hidden = last >= data.total;
    }

    async function load() {
      clearTimeout(timer);
      let text;
      let data;
      try {
        const response = await fetch("/inbox/list?line=" + line + "&offset=" + offset + "&limit=" + PAGE,
          { cache: "no-store" });
        if (!response.ok) throw new Error("the server answered " + response.status);
        text = await response.text();
        data = JSON.parse(text);
      } catch (e) {
        showError("The list of received faxes could not be loaded: " + e.message);
        return;
      }
      // A page emptied by a deletion shows the page before it.
      if (data.faxes.length === 0 && offset > 0) {
        offset = Math.max(0, offset - PAGE);
        return load();
      }
      if (text !== shown) {
        shown = text;
        render(data);
      }
      if (data.faxes.some((fax) => fax.preparing) && ++refreshes <= refreshLimit) timer = setTimeout(load, refreshMs);
    }

    newer.addEventListener("click", () => { offset = Math.max(0, offset - PAGE); load(); });
    older.addEventListener("click", () => { offset += PAGE; load(); });
    return { load };
  }

  for (const element of document.querySelectorAll(".inbox-section")) Section(element).load();
})();
