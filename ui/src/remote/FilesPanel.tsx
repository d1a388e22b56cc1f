// The file browser: this computer's files and the host target's side by
// side, dot names hidden in both unless the switch shows them (remembered
// as the window's preference), a push of a local file into the host's
// folder shown and a pull of a host file into the local folder shown, both
// in the transfer list with their progress and a cancel; a transfer onto a
// file that is already there only after the user says to replace it;
// deletes only of listed entries, each after a confirmation that shows the
// full path.
import { useEffect, useMemo, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { useEvent } from "../ipc/events";
import { errorText } from "../ipc/invoke";
import { syncPreferences, usePreferences } from "../prefs/preferences";
import { Switch } from "../ui/Switch";
import {
  TRANSFER_PROGRESS_EVENT,
  type FileEntry,
  type FilesListing,
  type RemoteApi,
  type TransferProgressPayload,
} from "./api";
import { ConfirmDialog } from "./ConfirmDialog";
import { formatBytes, isHiddenName, isPlainName, joinPath, pulledName } from "./paths";
import { percentOf, TransferList, type Transfer } from "./transfers";

type Side = "local" | "remote";

type PaneProps = {
  side: Side;
  listing: FilesListing | null;
  showHidden: boolean;
  error: string;
  onList: (path?: string) => void;
  onCreate: (name: string) => void;
  onTransfer: (e: FileEntry) => void;
  onDelete: (e: FileEntry) => void;
};

function Pane({ side, listing, showHidden, error, onList, onCreate, onTransfer, onDelete }: PaneProps) {
  const { t, language } = useI18n();
  const entries = (listing?.entries ?? []).filter((e) => showHidden || !isHiddenName(e.name));
  const [path, setPath] = useState("");
  const [dirName, setDirName] = useState("");
  useEffect(() => setPath(listing?.current_path ?? ""), [listing?.current_path]);
  const title = side === "local" ? t("files.local") : t("files.remote");
  const id = `pane-${side}`;
  return (
    <section class="pane" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{title}</h2>
      <form
        class="path-bar"
        onSubmit={(e) => {
          e.preventDefault();
          onList(path);
        }}
      >
        <button type="button" disabled={!listing?.parent_path} onClick={() => onList(listing?.parent_path)}>
          {t("files.up")}
        </button>
        <label>
          {t("files.path")} <input value={path} onInput={(e) => setPath(e.currentTarget.value)} />
        </label>
        <button type="submit">{t("files.go")}</button>
        <button type="button" onClick={() => onList(listing?.current_path)}>
          {t("files.refresh")}
        </button>
      </form>
      <form
        class="new-dir"
        onSubmit={(e) => {
          e.preventDefault();
          onCreate(dirName);
          setDirName("");
        }}
      >
        <label>
          {t("files.newDir")} <input value={dirName} onInput={(e) => setDirName(e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={!isPlainName(dirName)}>
          {t("files.create")}
        </button>
      </form>
      {error && (
        <p role="alert" class="error">
          {error}
        </p>
      )}
      {listing && entries.length === 0 && <p>{t("files.empty")}</p>}
      {listing && entries.length > 0 && (
        <table>
          <thead>
            <tr>
              <th scope="col">{t("files.name")}</th>
              <th scope="col">{t("files.size")}</th>
              <th scope="col">{t("files.modified")}</th>
              <th scope="col">{t("files.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.path} data-path={e.path}>
                <td>
                  {e.is_dir ? (
                    <button type="button" class="link" onClick={() => onList(e.path)}>
                      {e.name}/
                    </button>
                  ) : (
                    e.name
                  )}
                </td>
                <td>{e.is_dir ? t("files.dir") : formatBytes(e.size_bytes)}</td>
                <td>{e.modified_ms ? new Date(e.modified_ms).toLocaleString(language) : ""}</td>
                <td class="row-actions">
                  {!e.is_dir && (
                    <button type="button" onClick={() => onTransfer(e)}>
                      {side === "local" ? t("files.push") : t("files.pull")}
                    </button>
                  )}
                  <button type="button" class="danger" onClick={() => onDelete(e)}>
                    {t("files.delete")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function TransferRow({ x, onCancel }: { x: Transfer; onCancel: () => void }) {
  const { t } = useI18n();
  const percent = percentOf(x);
  const label = t("files.progress", { name: x.name, percent });
  return (
    <li data-transfer={x.id} data-state={x.state}>
      <span class="direction">{x.direction === "push" ? "→" : "←"}</span> <span>{x.name}</span>{" "}
      <progress max={100} value={percent} aria-label={label} /> <span>{percent} %</span>{" "}
      <span class="state">{t(`files.state.${x.state}`)}</span>
      {x.detail && <span class="detail"> {x.detail}</span>}
      {(x.state === "queued" || x.state === "running") && (
        <button type="button" disabled={x.cancelling} onClick={onCancel}>
          {t("files.cancelTransfer")}
        </button>
      )}
    </li>
  );
}

type Pending = { side: Side; entry: FileEntry };
// A transfer that would replace `name` in `destDir`, waiting for the user's word.
type Replacing = { side: Side; entry: FileEntry; destDir: string; name: string };

export function FilesPanel({ api }: { api: RemoteApi }) {
  const { t } = useI18n();
  const [local, setLocal] = useState<FilesListing | null>(null);
  const [remote, setRemote] = useState<FilesListing | null>(null);
  const [errors, setErrors] = useState<Record<Side, string>>({ local: "", remote: "" });
  const [transfers, setTransfers] = useState<readonly Transfer[]>([]);
  const [pending, setPending] = useState<Pending | null>(null);
  const [replacing, setReplacing] = useState<Replacing | null>(null);
  // This window's own choice until it makes one: the stored preference.
  const prefs = usePreferences();
  const [chosen, setChosen] = useState<boolean | null>(null);
  const showHidden = chosen ?? prefs?.show_hidden_files ?? false;
  const switchHidden = (on: boolean) => {
    setChosen(on);
    // Not stored: the switch holds for this window all the same.
    syncPreferences({ showHiddenFiles: on }).catch(() => {});
  };
  const [note, setNote] = useState("");

  const fail = (side: Side, e: unknown) => setErrors((x) => ({ ...x, [side]: errorText(e) }));
  const list = (side: Side, path?: string) => {
    const call = side === "local" ? api.listLocal(path) : api.listRemote(path);
    call.then(
      (l) => {
        (side === "local" ? setLocal : setRemote)(l);
        setErrors((x) => ({ ...x, [side]: "" }));
      },
      (e) => fail(side, e),
    );
  };
  const shown = { local, remote };

  const queue = useMemo(
    () =>
      new TransferList(
        async (x) => {
          const done =
            x.direction === "push"
              ? await api.push(x.source, x.destDir, x.bytes, x.id)
              : await api.pull(x.source, x.destDir, x.bytes, x.id);
          list(x.direction === "push" ? "remote" : "local", x.destDir);
          return done.detail;
        },
        async (x) => {
          await api.cancelTransfer(x.id).catch((e) => setNote(errorText(e)));
        },
        setTransfers,
      ),
    [api],
  );

  useEvent<TransferProgressPayload>(TRANSFER_PROGRESS_EVENT, (p) =>
    queue.progress({ transferId: p.transfer_id, doneBytes: p.done_bytes, totalBytes: p.total_bytes }),
  );

  useEffect(() => {
    list("local");
    list("remote");
  }, [api]);

  const enqueue = (side: Side, e: FileEntry, destDir: string) => {
    const added = queue.add(side === "local" ? "push" : "pull", e.name, e.path, destDir, e.size_bytes);
    setNote(added ? "" : t("files.listFull"));
  };

  // The destination folder is read again first, hidden names too: what is
  // there now decides whether the user is asked, not an older listing.
  const transfer = async (side: Side, e: FileEntry) => {
    const other: Side = side === "local" ? "remote" : "local";
    const destDir = shown[other]?.current_path;
    if (destDir === undefined) return;
    const name = side === "local" ? e.name : pulledName(e.name);
    let there: FilesListing;
    try {
      there = await (other === "remote" ? api.listRemote(destDir) : api.listLocal(destDir));
    } catch (err) {
      fail(other, err);
      return;
    }
    if (there.entries.some((x) => x.name === name && !x.is_dir)) setReplacing({ side, entry: e, destDir, name });
    else enqueue(side, e, destDir);
  };

  const create = (side: Side, name: string) => {
    const dir = shown[side];
    if (!dir || !isPlainName(name)) return;
    const path = joinPath(dir.current_path, name.trim());
    (side === "local" ? api.createLocalDir(path) : api.createRemoteDir(path)).then(
      () => list(side, dir.current_path),
      (e) => fail(side, e),
    );
  };

  const remove = (p: Pending) => {
    setPending(null);
    const dir = shown[p.side]?.current_path;
    // Exactly the listed entry's path, as the listing gave it.
    (p.side === "local" ? api.deleteLocal(p.entry.path) : api.deleteRemote(p.entry.path)).then(
      () => list(p.side, dir),
      (e) => fail(p.side, e),
    );
  };

  const pane = (side: Side) => (
    <Pane
      side={side}
      listing={shown[side]}
      showHidden={showHidden}
      error={errors[side]}
      onList={(path) => list(side, path)}
      onCreate={(name) => create(side, name)}
      onTransfer={(e) => void transfer(side, e)}
      onDelete={(entry) => setPending({ side, entry })}
    />
  );

  return (
    <div class="files-panel">
      <Switch label={t("files.showHidden")} checked={showHidden} onChange={switchHidden} />
      <div class="panes">
        {pane("local")}
        {pane("remote")}
      </div>
      <section class="transfers" aria-labelledby="transfers-title">
        <h2 id="transfers-title">{t("files.transfers")}</h2>
        <button type="button" onClick={() => queue.clearFinished()}>
          {t("files.clearFinished")}
        </button>
        {note && <p role="alert">{note}</p>}
        {transfers.length === 0 ? (
          <p>{t("files.noTransfers")}</p>
        ) : (
          <ul>
            {transfers.map((x) => (
              <TransferRow key={x.id} x={x} onCancel={() => void queue.cancel(x.id)} />
            ))}
          </ul>
        )}
      </section>
      {pending && (
        <ConfirmDialog
          title={t("files.confirmTitle")}
          message={pending.side === "local" ? t("files.confirmLocal") : t("files.confirmRemote")}
          subject={pending.entry.path}
          confirm={t("files.confirm")}
          cancel={t("files.cancel")}
          onConfirm={() => remove(pending)}
          onCancel={() => setPending(null)}
        />
      )}
      {replacing && (
        <ConfirmDialog
          title={t(replacing.side === "local" ? "files.replaceRemoteTitle" : "files.replaceLocalTitle", { name: replacing.name })}
          message={replacing.side === "local" ? t("files.replaceRemote") : t("files.replaceLocal")}
          subject={joinPath(replacing.destDir, replacing.name)}
          confirm={t("files.replace")}
          cancel={t("files.cancel")}
          onConfirm={() => {
            setReplacing(null);
            enqueue(replacing.side, replacing.entry, replacing.destDir);
          }}
          onCancel={() => setReplacing(null)}
        />
      )}
    </div>
  );
}
