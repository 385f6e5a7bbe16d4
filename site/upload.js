// The upload page: posts the document to the extension with a fresh session
// identifier and shows how far it has come until the browser follows the
// extension's redirect to the result page: the bytes uploaded (/status),
// then the fax from /outcome: its place in the queue, the call, and the
// pages the far end has confirmed. A Cancel button aborts the session's fax.
"use strict";

(function () {
  const form = document.getElementById("send-form");
  const faxno = document.getElementById("faxno");
  const faxnoHint = document.getElementById("faxno-hint");
  const documentInput = document.getElementById("document");
  const documentHint = document.getElementById("document-hint");
  const formError = document.getElementById("form-error");
  const sendButton = document.getElementById("send");
  const card = document.getElementById("progress-card");
  const phaseText = document.getElementById("progress-phase");
  const bar = document.getElementById("progress-bar");
  const text = document.getElementById("progress-text");
  const waitText = document.getElementById("progress-wait");
  const cancelButton = document.getElementById("cancel");

  // The upload fills the first part of the bar, the confirmed pages the rest.
  const UPLOAD_SHARE = 40;
  const POLL_MS = 300;
  // What the multipart wrapping adds to the file on the way.
  const FORM_OVERHEAD = 1024;

  let maxBody = 0;
  let maxBodyText = "";
  // The fax number rule, from /site-info: the host serves the one the fax
  // service enforces.
  let numberRule = null;
  let session = null;
  let uploaded = false;
  let ended = false;

  function newSessionId() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return "s" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // The number travels in the query unencoded (the extension does not decode
  // it), so the page sends its digits, which need no encoding; null for a
  // number the rule refuses.
  function normalisedNumber(raw) {
    if (!new RegExp(numberRule.pattern).test(raw)) return null;
    return raw.replace(new RegExp(numberRule.dropped, "g"), "");
  }

  function formatBytes(n) {
    if (n < 1024) return n + " bytes";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
    return (n / (1024 * 1024)).toFixed(1) + " MiB";
  }

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }

  function show(phase, value, message, wait) {
    phaseText.textContent = phase;
    bar.value = Math.max(0, Math.min(100, value));
    text.textContent = message;
    waitText.textContent = wait || "";
    waitText.hidden = !wait;
    // The browser test follows the bar through the console.
    console.log("progress " + JSON.stringify({ phase: phase, value: bar.value, message: message, wait: wait || "" }));
  }

  function pageShare(done, total) {
    return total > 0 ? UPLOAD_SHARE + ((100 - UPLOAD_SHARE) * done) / total : UPLOAD_SHARE;
  }

  function showUpload(record) {
    if (uploaded) return;
    const share = record.total > 0 ? (record.received / record.total) * UPLOAD_SHARE : 0;
    show("Uploading", share, "Uploaded " + formatBytes(record.received) + " of " + formatBytes(record.total));
    if (record.total > 0 && record.received >= record.total) uploaded = true;
  }

  function showFax(state) {
    uploaded = true;
    const number = state.number || "the number";
    cancelButton.hidden = !state.cancellable;
    if (state.cancelRequested && state.state !== "ended") {
      show("Cancelling", bar.value, "Cancelling the fax...");
      return;
    }
    switch (state.state) {
      case "preparing":
        show("Preparing", UPLOAD_SHARE, "Preparing the document for faxing...");
        break;
      case "queued":
        show("Waiting", UPLOAD_SHARE, "The fax to " + number + " is in the queue.", state.waiting || "");
        break;
      case "dialling":
        show("Calling", UPLOAD_SHARE,
             state.busySignals ? number + " is busy." : "Calling " + number + "...");
        break;
      case "sending": {
        const done = state.pagesDone;
        show("Sending", pageShare(done, state.pages),
             "Sending page " + state.page + " of " + state.pages + " to " + number + " (" +
             plural(done, "page", "pages") + " confirmed)");
        break;
      }
      case "ended": {
        ended = true;
        cancelButton.hidden = true;
        const o = state.outcome;
        show("Finished", o.good ? 100 : pageShare(o.pagesSent, o.pages), o.headline);
        break;
      }
    }
  }

  async function poll() {
    try {
      const outcome = await fetch("outcome?Session=" + session, { cache: "no-store" });
      if (outcome.ok) {
        showFax(await outcome.json());
      } else if (!uploaded) {
        const status = await fetch("status?Session=" + session, { cache: "no-store" });
        if (status.ok) {
          const record = await status.json();
          if (record.phase === "upload") showUpload(record);
        } else if (status.status === 404) {
          show("Uploading", bar.value, "Waiting for the server...");
        }
      }
    } catch (e) {
      // The page is being replaced by the result page, or the server is busy.
    }
    if (!ended) setTimeout(poll, POLL_MS);
  }

  cancelButton.addEventListener("click", async () => {
    cancelButton.disabled = true;
    show("Cancelling", bar.value, "Cancelling the fax...");
    try {
      const response = await fetch("cancel?Session=" + session, { method: "POST", cache: "no-store" });
      if (!response.ok && response.status !== 202) {
        const answer = await response.json().catch(() => ({}));
        show("Sending", bar.value, answer.result === "ended" ? "The fax had already ended." : "The fax could not be cancelled.");
        cancelButton.disabled = false;
      }
    } catch (e) {
      cancelButton.disabled = false;
    }
  });

  function refuse(message, focus) {
    formError.textContent = message;
    formError.hidden = false;
    if (focus) focus.focus();
  }

  function tooLarge(file) {
    return maxBody > 0 && file.size + FORM_OVERHEAD > maxBody;
  }

  function tooLargeText(file) {
    return "This document is " + formatBytes(file.size) + ": the most this server takes is " + maxBodyText +
      ". Make it smaller (fewer pages, or pictures at a lower resolution) or send it in parts.";
  }

  documentInput.addEventListener("change", () => {
    const file = documentInput.files[0];
    if (file && tooLarge(file)) refuse(tooLargeText(file));
    else formError.hidden = true;
  });

  form.addEventListener("submit", (event) => {
    if (!numberRule) {
      // Sent before /site-info came: ask again, then send with the rule.
      event.preventDefault();
      loadSiteInfo().then((loaded) => {
        if (loaded) form.requestSubmit();
        else refuse("The server did not answer. Please try again.");
      });
      return;
    }
    const number = normalisedNumber(faxno.value);
    if (!number) {
      event.preventDefault();
      refuse("Please check the fax number. " + numberRule.rule, faxno);
      return;
    }
    const file = documentInput.files[0];
    if (!file) {
      event.preventDefault();
      refuse("Please choose a document to send.");
      return;
    }
    if (tooLarge(file)) {
      event.preventDefault();
      refuse(tooLargeText(file));
      return;
    }
    formError.hidden = true;
    session = newSessionId();
    uploaded = false;
    ended = false;
    // The result page asks about its fax by this identifier; only this tab
    // knows it. The number is kept for coming back to this page.
    try {
      sessionStorage.setItem("tormalin.session", session);
      sessionStorage.setItem("tormalin.faxno", faxno.value);
    } catch (e) { /* storage may be off: the result page then shows the codes only */ }
    form.action = "fax?Session=" + session + "&Faxno=" + number + "&Page=ready.asp";
    card.hidden = false;
    cancelButton.hidden = true;
    cancelButton.disabled = false;
    show("Uploading", 0, "Starting the upload...");
    // Disabled after the submission has begun, so the form still posts.
    setTimeout(() => { sendButton.disabled = true; }, 0);
    poll();
  });

  function restoreNumber() {
    try {
      const kept = sessionStorage.getItem("tormalin.faxno");
      if (kept && !faxno.value) faxno.value = kept;
    } catch (e) { /* nothing kept */ }
  }

  // True once the page has the site's facts.
  async function loadSiteInfo() {
    try {
      const response = await fetch("site-info", { cache: "no-store" });
      if (!response.ok) return false;
      const info = await response.json();
      numberRule = info.faxNumber;
      faxno.maxLength = numberRule.maxLength;
      faxnoHint.textContent = numberRule.rule;
      maxBody = info.maxBody;
      maxBodyText = info.maxBodyText;
      documentHint.textContent = "PDF, PostScript, plain text or a picture, up to " + maxBodyText + ".";
      if (info.virtualLine && info.numbers.length) {
        const list = document.getElementById("try-list");
        list.replaceChildren();
        for (const n of info.numbers) {
          const item = document.createElement("li");
          const pick = document.createElement("button");
          pick.type = "button";
          pick.className = "link";
          pick.textContent = n.number;
          pick.addEventListener("click", () => { faxno.value = n.number; faxno.focus(); });
          item.append(pick, " " + n.does);
          list.appendChild(item);
        }
        document.getElementById("try-numbers").hidden = false;
      }
      return true;
    } catch (e) {
      return false;  // asked again when the form is sent; the server still checks the size
    }
  }

  // Coming back to this page from the result page: start afresh, with the number kept.
  window.addEventListener("pageshow", () => {
    sendButton.disabled = false;
    restoreNumber();
  });
  restoreNumber();
  loadSiteInfo();
})();
