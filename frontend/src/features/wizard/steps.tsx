// The aggregator wizard's steps, one component each: the choice of how to run
// it, the docker check, the deployment's form, its progress, the report of the
// address it runs at, and the connection to one that already runs.
import type { ReactNode } from "react";
import { Check, CircleCheck, Copy, ExternalLink, LoaderCircle, RefreshCw } from "lucide-react";
import { useStore } from "../../store/createStore";
import { DOCKER_DOWNLOAD_URL, localAddress, type Wizard, type WizardState } from "./wizard";

const input =
  "w-full min-w-0 rounded border border-muted bg-bg px-2 py-1 text-[12px] text-gray-100 placeholder:text-gray-600 focus:border-accent focus:outline-none";
const button =
  "inline-flex items-center gap-1 rounded border border-muted px-3 py-1 text-[12px] text-gray-200 hover:border-accent disabled:cursor-not-allowed disabled:opacity-40";
const primary = button + " border-accent/60 bg-accent/15 text-accent";

function Buttons({ children }: { children: ReactNode }) {
  return <div className="mt-3 flex justify-end gap-2">{children}</div>;
}

function CopyRow({ label, value }: { label?: string; value: string }) {
  return (
    <div className="flex items-center gap-2 rounded border border-muted bg-bg px-2 py-1 font-mono text-[12px]" data-testid="report-row">
      {label ? <span className="text-gray-500">{label}</span> : null}
      <span className="min-w-0 flex-1 truncate text-gray-100" title={value}>
        {value}
      </span>
      <button
        type="button"
        title="Copy"
        aria-label="Copy"
        className="text-gray-500 hover:text-gray-200"
        onClick={() => void navigator.clipboard?.writeText(value).catch(() => {})}
      >
        <Copy size={12} />
      </button>
    </div>
  );
}

const all = (s: WizardState) => s;

/** Saves an address and key, and closes the wizard once they are saved. */
export type SaveAndClose = (url: string, key: string) => void;

/** Docker, or an aggregator that already runs. */
export function ModeStep({ w }: { w: Wizard }) {
  return (
    <div className="flex flex-col gap-2">
      <p className="text-[12px] text-gray-300">
        The Aggregator is the central server that collects traces from every Doduvez Azedezi on your team. Pick how you want to run it.
      </p>
      <button type="button" className="rounded border border-muted p-3 text-left hover:border-accent" onClick={() => w.goTo("docker-check")}>
        <span className="block text-[13px] text-gray-100">
          {"Run it with Docker "}
          <span className="text-ok">(recommended)</span>
        </span>
        <span className="block text-[11px] text-gray-500">We set up Postgres + the aggregator for you and report the address.</span>
      </button>
      <button type="button" className="rounded border border-muted p-3 text-left hover:border-accent" onClick={() => w.goTo("connect")}>
        <span className="block text-[13px] text-gray-100">Connect to an existing aggregator</span>
        <span className="block text-[11px] text-gray-500">Already have one running? Enter its address and key.</span>
      </button>
    </div>
  );
}

/** Whether Docker is there and running: Continue when it is, a download or a recheck when not. */
export function DockerCheckStep({ w }: { w: Wizard }) {
  const { docker, checking } = useStore(w.store, all);
  if (checking || !docker) {
    return (
      <p className="flex items-center text-[12px] text-gray-300">
        <LoaderCircle size={14} className="animate-spin text-accent" />
        {" Checking Docker…"}
      </p>
    );
  }
  if (docker.running) {
    return (
      <>
        <p className="flex items-center text-[12px] text-ok">
          <Check size={14} />
          {" Docker is ready (server " + docker.version + ")."}
        </p>
        <Buttons>
          <button type="button" className={button} onClick={() => w.goTo("mode")}>
            Back
          </button>
          <button type="button" className={primary} onClick={() => w.goTo("configure")}>
            Continue
          </button>
        </Buttons>
      </>
    );
  }
  return (
    <>
      <p className="text-[12px] text-warn">
        {docker.installed
          ? "Docker is installed but not running — start Docker Desktop, then recheck."
          : "Docker Desktop is required and was not found."}
      </p>
      <a
        href={DOCKER_DOWNLOAD_URL}
        className="mt-2 inline-flex items-center text-[12px] text-accent hover:underline"
        onClick={(e) => {
          e.preventDefault();
          w.openDownload();
        }}
      >
        <ExternalLink size={12} />
        {" Download Docker Desktop"}
      </a>
      <Buttons>
        <button type="button" className={button} onClick={() => w.goTo("mode")}>
          Back
        </button>
        <button type="button" className={button} onClick={() => void w.checkDocker()}>
          <RefreshCw size={12} />
          {" Recheck"}
        </button>
      </Buttons>
    </>
  );
}

/** The deployment's port and key, and a failed deployment's error with the stop of its containers. */
export function ConfigureStep({ w }: { w: Wizard }) {
  const { error, stopping, port, apiKey } = useStore(w.store, all);
  return (
    <div className="flex flex-col gap-3">
      {error !== null ? (
        <div className="rounded border border-error/50 bg-error/10 p-2 text-[12px] text-error" data-testid="wizard-error">
          <pre className="font-sans whitespace-pre-wrap">{error}</pre>
          <button type="button" className={button + " mt-2"} disabled={stopping} onClick={() => void w.stopContainers()}>
            {stopping ? "Stopping…" : "Stop containers"}
          </button>
        </div>
      ) : null}
      <label className="flex flex-col gap-1 text-[12px] text-gray-300">
        Port
        <input type="number" min={1024} max={65535} className={input} value={port} onChange={(e) => w.setPort(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-[12px] text-gray-300">
        <span>
          {"API key "}
          <span className="text-gray-500">(auto-generated — share with your team)</span>
        </span>
        <input type="text" className={input + " font-mono"} value={apiKey} onChange={(e) => w.setApiKey(e.target.value)} />
      </label>
      <p className="text-[11px] text-gray-500">Access is controlled by this API key.</p>
      <Buttons>
        <button type="button" className={button} onClick={() => w.goTo("docker-check")}>
          Back
        </button>
        <button type="button" className={primary} onClick={() => void w.deploy()}>
          Deploy
        </button>
      </Buttons>
    </div>
  );
}

/** The deployment under way, with the seconds waited for health. */
export function DeployingStep({ w }: { w: Wizard }) {
  const { progress, elapsed } = useStore(w.store, all);
  return (
    <p className="flex items-center gap-2 text-[12px] text-gray-300" data-testid="deploy-progress">
      <LoaderCircle size={14} className="animate-spin text-accent" />
      <span>{progress}</span>
      {elapsed > 0 ? <span className="text-gray-500">{"(" + elapsed + "s / 90s)"}</span> : null}
    </p>
  );
}

/** The addresses the aggregator answers at and its key, to copy or use here. */
export function ReportStep({ w, onClose, onSave }: { w: Wizard; onClose: () => void; onSave: SaveAndClose }) {
  const { port, lanIps, keyInEffect } = useStore(w.store, all);
  const local = localAddress(port);
  return (
    <div className="flex flex-col gap-2">
      <p className="flex items-center text-[12px] text-ok">
        <CircleCheck size={14} />
        {" Aggregator is up and healthy."}
      </p>
      <p className="text-[12px] text-gray-300">
        {"Paste a URL into each Doduvez Azedezi's "}
        <strong>Aggregator URL</strong>
        {", and the key below into "}
        <strong>Aggregator API Key</strong>
        {":"}
      </p>
      <CopyRow value={local} />
      {lanIps.map((ip) => (
        <CopyRow key={ip} value={"http://" + ip + ":" + port} />
      ))}
      <CopyRow label="key" value={keyInEffect} />
      <Buttons>
        <button type="button" className={button} onClick={onClose}>
          Done
        </button>
        <button type="button" className={primary} onClick={() => onSave(local, keyInEffect)}>
          Use it in this app
        </button>
      </Buttons>
    </div>
  );
}

/** An aggregator that already runs: its address and key, saved once its health test passes. */
export function ConnectStep({ w, onSave }: { w: Wizard; onSave: SaveAndClose }) {
  const { connectUrl, connectKey, connectTest } = useStore(w.store, all);
  return (
    <div className="flex flex-col gap-3">
      <label className="flex flex-col gap-1 text-[12px] text-gray-300">
        Aggregator URL
        <input
          type="text"
          className={input}
          placeholder="http://192.168.1.10:8800"
          value={connectUrl}
          onChange={(e) => w.setConnectUrl(e.target.value)}
        />
      </label>
      <label className="flex flex-col gap-1 text-[12px] text-gray-300">
        API key
        <input type="text" className={input + " font-mono"} value={connectKey} onChange={(e) => w.setConnectKey(e.target.value)} />
      </label>
      <div className="flex items-center gap-2">
        <button
          type="button"
          className={button}
          disabled={connectUrl === "" || connectTest === "checking"}
          onClick={() => void w.testConnect()}
        >
          {connectTest === "checking" ? "Testing…" : "Test"}
        </button>
        {connectTest === "ok" ? (
          <span className="flex items-center text-[12px] text-ok">
            <Check size={12} />
            {" Reachable."}
          </span>
        ) : null}
        {connectTest === "fail" ? <span className="text-[12px] text-error">{"Could not reach " + connectUrl + "/health."}</span> : null}
      </div>
      <Buttons>
        <button type="button" className={button} onClick={() => w.goTo("mode")}>
          Back
        </button>
        <button type="button" className={primary} disabled={connectTest !== "ok"} onClick={() => onSave(connectUrl, connectKey)}>
          Save
        </button>
      </Buttons>
    </div>
  );
}
