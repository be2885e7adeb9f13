(() => {
    const sel = %SEL%;
    const text = %TXT%;
    const submit = %SUBMIT%;
    const fields = Array.from(document.querySelectorAll(
        "input:not([type=hidden]):not([type=submit]):not([type=button])" +
        ":not([type=checkbox]):not([type=radio]),textarea,[contenteditable=true]," +
        "[role=textbox],[role=searchbox],[role=combobox]"))
        .filter((e) => e.offsetParent !== null);
    let el = null;
    try {
        el = document.querySelector(sel);
    } catch (e) {
        el = null;
    }
    if (!el) {
        const w = sel.toLowerCase();
        el = fields.find((f) => [f.name, f.id, f.placeholder, f.getAttribute("aria-label"), f.title]
            .some((v) => typeof v === "string" && v !== "" && v.toLowerCase().includes(w))) || null;
    }
    if (!el) {
        // Lone halves of surrogate pairs in the page's own names become U+FFFD.
        const list = fields.slice(0, 15).map((f) => {
            const o = {tag: f.tagName.toLowerCase()};
            if (f.id) o.id = f.id.toWellFormed();
            if (f.name) o.name = f.name.toWellFormed();
            if (f.placeholder) o.placeholder = f.placeholder.toWellFormed();
            const label = f.getAttribute("aria-label");
            if (label) o.label = label.toWellFormed();
            return o;
        });
        return JSON.stringify(
            {ok: false, error: "Element nicht gefunden. Sichtbare Eingabefelder: " +
                               JSON.stringify(list)});
    }
    el.scrollIntoView({block: "center"});
    el.focus();
    if (el.isContentEditable) {
        el.textContent = text;
    } else {
        const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
                                                         : HTMLInputElement.prototype;
        const desc = Object.getOwnPropertyDescriptor(proto, "value");
        if (desc && desc.set) desc.set.call(el, text); else el.value = text;
    }
    el.dispatchEvent(new Event("input", {bubbles: true}));
    el.dispatchEvent(new Event("change", {bubbles: true}));
    if (submit) {
        const key = {key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true};
        el.dispatchEvent(new KeyboardEvent("keydown", key));
        el.dispatchEvent(new KeyboardEvent("keyup", key));
        if (el.form) {
            if (el.form.requestSubmit) el.form.requestSubmit(); else el.form.submit();
        }
    }
    return JSON.stringify({ok: true});
})()
