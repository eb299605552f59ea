// The second world of the benchmark's world-hop kind: it forwards each call event of the page to
// its own with-reply handler and hands the answer back in an event, as the shell bridge's world
// script does.
(function () {
  const handler = window.webkit.messageHandlers.hop;
  const answerEvent = new CustomEvent("bench-hop-answer");
  const answer = (text) => {
    answerEvent.initCustomEvent("bench-hop-answer", false, false, text);
    document.dispatchEvent(answerEvent);
  };
  document.addEventListener("bench-hop-call", (event) => {
    handler.postMessage(event.detail).then(answer);
  });
})();
