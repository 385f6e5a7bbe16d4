// The sent faxes page: /sent/list, a page of rows at a time, newest first.
// The page's place in the list is kept in the address (#from=N), so that
// going back and forth keeps it. Text goes in through textContent only.
"use strict";

(function () {
  const PAGE = 10;
  const list = document.getElementById("sent");
  const template = document.getElementById("sent-template");
  const error = document.getElementById("load-error");
  const newer = document.getElementById("newer");
  const older = document.getElementById("older");
  const pageText = document.getElementById("page-text");

  function duration(seconds) {
    const s = Math.round(seconds);
    if (s < 60) return s + " s";
    return Math.floor(s / 60) + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  }

  function from() {
    const m = /from=(\d+)/.exec(window.location.hash);
    return m ? Number(m[1]) : 0;
  }

  function render(data) {
    list.replaceChildren();
    document.getElementById("empty").hidden = data.total > 0;
    for (const fax of data.faxes) {
      const card = template.content.firstElementChild.cloneNode(true);
      card.classList.add(fax.good ? "good" : "bad");
      const title = card.querySelector(".outcome-title");
      title.textContent = fax.title;
      title.classList.add("outcome", fax.good ? "good" : "bad");
      card.querySelector(".headline").textContent = fax.headline;
      card.querySelector(".when").textContent = new Date(fax.ended * 1000).toLocaleString();
      card.querySelector(".number").textContent = fax.number || "(none)";
      card.querySelector(".document").textContent = fax.document || "(none)";
      card.querySelector(".pages-sent").textContent = fax.pages ? fax.pagesSent + " of " + fax.pages : "none";
      card.querySelector(".duration").textContent = fax.lineSeconds > 0 ? duration(fax.lineSeconds) : "not connected";
      list.appendChild(card);
    }
    const first = data.total ? data.offset + 1 : 0;
    const last = data.offset + data.faxes.length;
    pageText.textContent = data.total ? first + "\u2013" + last + " of " + data.total : "";
    newer.hidden = data.offset === 0;
    older.hidden = last >= data.total;
  }

  async function load() {
    try {
      const response = await fetch("/sent/list?offset=" + from() + "&limit=" + PAGE, { cache: "no-store" });
      if (!response.ok) throw new Error("the server answered " + response.status);
      render(await response.json());
      error.hidden = true;
    } catch (e) {
      error.textContent = "The list of sent faxes could not be loaded: " + e.message;
      error.hidden = false;
    }
  }

  newer.addEventListener("click", () => { window.location.hash = "from=" + Math.max(0, from() - PAGE); });
  older.addEventListener("click", () => { window.location.hash = "from=" + (from() + PAGE); });
  window.addEventListener("hashchange", load);
  load();
})();
