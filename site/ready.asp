<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tormalin: fax result</title>
<link rel="stylesheet" href="style.css">
<script src="ready.js" defer></script>
</head>
<body>
<header><nav><a class="brand" href="./">Tormalin</a><a href="sent">Sent faxes</a><a href="inbox">Received faxes</a></nav></header>
<main>
  <h1>Fax result</h1>
  <section class="card">
    <p id="outcome" class="outcome"></p>
    <p id="explanation"></p>
    <dl>
      <dt>Fax number</dt><dd id="faxno"></dd>
      <dt>Document</dt><dd id="title"></dd>
      <dt id="pages-label" hidden>Pages</dt><dd id="pages" hidden></dd>
      <dt id="line-label" hidden>Time on the line</dt><dd id="line" hidden></dd>
      <dt id="remote-label" hidden>Receiving machine</dt><dd id="remote" hidden></dd>
      <dt id="error-text-label" hidden>System message</dt><dd id="error-text" hidden></dd>
    </dl>
    <p class="hint" id="codes"></p>
  </section>
  <a class="button" href="./">Send another fax</a>
  <a class="button secondary" href="sent">See sent faxes</a>
  <a class="button secondary" href="inbox">See received faxes</a>
</main>
</body>
</html>
