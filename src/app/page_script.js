(function () {
  // Tek koruma: kurulum sırasında bir hata olursa sessizce dur; o ana kadar kurulanlar yerinde kalır.
  try {
    // Yalnızca sitenin kendi sayfalarında (ve yerel sayfalarda) çalış. Şema ve port önemsiz.
    var allowed = ["@SITE_HOST@", "@WWW_SITE_HOST@", "localhost", "127.0.0.1"];
    if (allowed.indexOf(location.hostname) < 0) return;

    // Köprüyü bir kez al: sayfa global'i sonradan değiştirse de bizim referansımız aynı kalır.
    var bridge = window.__velmoraBridge;
    if (!bridge) return;
    var has = Object.prototype.hasOwnProperty;

    // Sessiz çağrı: hata ya da ret, değersiz çözülen bir söze dönüşür.
    function inv(cmd, args) {
      return bridge.invoke(cmd, args || {}).catch(function () {});
    }

    window.VelmoraDesktop = {
      platform: __PLATFORM__,
      info: function () {
        return bridge.invoke("desktop_info", {});
      },
      setBadge: function (n) {
        return inv("set_badge", { count: n | 0 });
      },
      setProtected: function (on) {
        return inv("set_protected", { on: !!on });
      },
      attest: function (nonce) {
        return bridge.invoke("korvat_attest", { nonce: nonce ? String(nonce) : "" });
      }
    };

    // Sayfa bildirimleri: kimlik -> nesne; en fazla 50 kayıt.
    var seq = 0;
    var live = {};

    // Uygulama, tıklanan bildirimin kimliğiyle bunu çağırır.
    window.__qzNotifyClick = function (id) {
      var n = live[id];
      delete live[id];
      if (n && typeof n.onclick === "function") {
        try {
          n.onclick.call(n, { target: n });
        } catch (e) {}
      }
    };

    // Gömülü görünümde tarayıcı bildirimi yok; sitenin kodu bununla yerel bildirim gösterir.
    function NotificationShim(title, options) {
      options = options || {};
      var id = ++seq;
      live[id] = this;
      // Tamsayı anahtarlar artan sırada gelir: ilki en eski kayıttır.
      var keys = Object.keys(live);
      if (keys.length > 50) delete live[keys[0]];
      inv("desktop_notify", {
        title: title ? String(title) : "",
        body: options.body ? String(options.body) : null,
        id: id
      });
      this.title = title;
      this.body = options.body;
      this.tag = options.tag;
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
    }
    function noop() {}
    NotificationShim.prototype.close = noop;
    NotificationShim.prototype.addEventListener = noop;
    NotificationShim.prototype.removeEventListener = noop;
    Object.defineProperty(NotificationShim, "permission", {
      get: function () {
        return "granted";
      }
    });
    NotificationShim.requestPermission = function (cb) {
      if (typeof cb === "function") cb("granted");
      return Promise.resolve("granted");
    };
    NotificationShim.maxActions = 0;
    Object.defineProperty(window, "Notification", {
      value: NotificationShim,
      writable: true,
      configurable: true,
      enumerable: false
    });

    // Yakınlaştırma tuşları. Türk klavyesinde "+" Shift+4 ile yazılır ve Cmd+Shift+4 ekran görüntüsüdür,
    // bu yüzden "*" da büyütür. Tuşlar ürettikleri karakterle eşleşir.
    var mac = __PLATFORM__ === "mac";
    var zoomKeys = { "+": 1, "=": 1, "*": 1, "-": -1, "_": -1, "0": 0 };
    window.addEventListener(
      "keydown",
      function (e) {
        var held = mac ? e.metaKey && !e.ctrlKey && !e.altKey : e.ctrlKey && !e.metaKey && !e.altKey;
        if (!held || !has.call(zoomKeys, e.key)) return;
        e.preventDefault();
        inv("zoom_step", { dir: zoomKeys[e.key] });
      },
      true
    );
  } catch (e) {}
})();
