(() => {
    const sel = %SEL%;
    const txt = %TXT%;
    let el = null;
    if (typeof sel === "string" && sel !== "") {
        el = document.querySelector(sel);
    } else if (typeof txt === "string" && txt !== "") {
        const want = txt.trim().toLowerCase();
        const candidates = Array.from(document.querySelectorAll(
            "a,button,[role=button],[role=link],[role=tab],[role=menuitem]," +
            "input[type=submit],input[type=button],summary,label"))
            .filter((e) => e.offsetParent !== null);
        const label = (e) => (e.innerText || e.value || e.getAttribute("aria-label") || e.title ||
                              "").trim().toLowerCase();
        el = candidates.find((e) => label(e) === want) ||
             candidates.find((e) => label(e).includes(want)) || null;
    }
    if (!el) return JSON.stringify({ok: false, error: "Element nicht gefunden"});
    el.scrollIntoView({block: "center"});
    el.click();
    const name = (el.innerText || el.value || el.getAttribute("aria-label") || "").trim();
    // Half a surrogate pair at the cut would make the result unreadable as JSON.
    let cut = name.slice(0, 80);
    const last = cut.charCodeAt(cut.length - 1);
    if (cut.length < name.length && last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
    // Lone halves of surrogate pairs in the page's own text become U+FFFD.
    const clicked = (el.tagName.toLowerCase() + ": " + cut).toWellFormed();
    return JSON.stringify({ok: true, clicked: clicked});
})()
